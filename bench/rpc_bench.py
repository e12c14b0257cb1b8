"""JSON-RPC through the whole stack into Python, quorvane against web3.py, same run,
same local chain.

(a) eth_blockNumber: `calls` awaits with `concurrency` in flight, calls/s.
(b) eth_getLogs of a block range holding >= 10,000 logs (tests/devnet/bulk.py),
    into Python objects, seconds per call (median of `rounds`).

Order alternates between rounds so neither client always runs on a warmer node.
A short extra pass through a counting proxy (its own process) shows how many
HTTP requests each client spent per call: quorvane groups concurrent
single-value calls, web3.py sends one request per call.

    python bench/rpc_bench.py [--calls 5000] [--concurrency 50] [--logs 12000] [--rounds 3] [--json out.json]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import aiohttp  # noqa: E402
import quorvane  # noqa: E402
from web3 import AsyncWeb3  # noqa: E402
from web3.providers.rpc import AsyncHTTPProvider  # noqa: E402

from tests.devnet import bulk  # noqa: E402
from tests.devnet.devnet import Devnet  # noqa: E402
from tests.devnet.proxy_process import ProxyProcess  # noqa: E402

# Hard ceiling on any single measured phase: the benchmark must end by itself.
PHASE_TIMEOUT = 120.0


async def _timed(make_call, calls: int, concurrency: int) -> tuple[float, float]:
    """Wall and process-CPU seconds for `calls` awaits of make_call(), with
    `concurrency` workers each awaiting in turn."""
    left = calls

    async def worker():
        nonlocal left
        while left > 0:
            left -= 1
            await make_call()

    cpu0, t0 = time.process_time(), time.perf_counter()
    workers = [asyncio.ensure_future(worker()) for _ in range(concurrency)]
    await asyncio.wait_for(asyncio.gather(*workers), PHASE_TIMEOUT)
    return time.perf_counter() - t0, time.process_time() - cpu0


async def _once(coro_factory) -> tuple[float, float, object]:
    cpu0, t0 = time.process_time(), time.perf_counter()
    result = await asyncio.wait_for(coro_factory(), PHASE_TIMEOUT)
    return time.perf_counter() - t0, time.process_time() - cpu0, result


def _web3(url: str) -> AsyncWeb3:
    return AsyncWeb3(AsyncHTTPProvider(url, request_kwargs={"timeout": 60}))


async def _raw_get_logs(session: aiohttp.ClientSession, url: str, from_block: int, to_block: int) -> list:
    # The floor for any Python client: one POST, the answer text, json.loads.
    payload = {
        "jsonrpc": "2.0",
        "id": 1,
        "method": "eth_getLogs",
        "params": [{"fromBlock": hex(from_block), "toBlock": hex(to_block)}],
    }
    async with session.post(url, json=payload) as response:
        body = await response.read()
    return json.loads(body)["result"]


async def block_number_round(url: str, calls: int, concurrency: int, order: list[str]) -> dict:
    client = quorvane.Client([url], providers_to_race=1)
    w3 = _web3(url)
    # One warm-up call each: connections, formatter set-up.
    await client.get_block_number()
    await w3.eth.block_number
    out = {}
    for name in order:
        if name == "quorvane":
            wall, cpu = await _timed(client.get_block_number, calls, concurrency)
        else:

            async def call():
                return await w3.eth.block_number

            wall, cpu = await _timed(call, calls, concurrency)
        out[name] = {"calls_per_s": calls / wall, "wall_s": wall, "cpu_ms_per_call": 1000 * cpu / calls}
    await w3.provider.disconnect()
    return out


async def get_logs_round(url: str, from_block: int, to_block: int, expected: int, order: list[str]) -> dict:
    client = quorvane.Client([url], providers_to_race=1)
    w3 = _web3(url)
    await w3.eth.block_number
    out = {}
    async with aiohttp.ClientSession() as session:
        for name in order:
            if name == "quorvane":
                wall, cpu, logs = await _once(lambda: client.get_logs(from_block, to_block, None))
            elif name == "web3":
                wall, cpu, logs = await _once(lambda: w3.eth.get_logs({"fromBlock": from_block, "toBlock": to_block}))
            else:
                wall, cpu, logs = await _once(lambda: _raw_get_logs(session, url, from_block, to_block))
            if len(logs) != expected:
                raise RuntimeError(f"{name} returned {len(logs)} logs, the range holds {expected}")
            out[name] = {"wall_s": wall, "cpu_s": cpu, "logs": len(logs)}
            del logs
    await w3.provider.disconnect()
    return out


async def requests_per_call(proxy: ProxyProcess, calls: int, concurrency: int) -> dict:
    """HTTP requests and JSON-RPC methods each client needs for `calls` block-number calls."""
    out = {}
    proxy.reset_counters()
    client = quorvane.Client([proxy.url], providers_to_race=1)
    await _timed(client.get_block_number, calls, concurrency)
    counted = proxy.counters()
    out["quorvane"] = {"http_per_call": counted["http_requests"] / calls, "methods": counted["methods"]}
    proxy.reset_counters()
    w3 = _web3(proxy.url)

    async def call():
        return await w3.eth.block_number

    await _timed(call, calls, concurrency)
    counted = proxy.counters()
    out["web3"] = {"http_per_call": counted["http_requests"] / calls, "methods": counted["methods"]}
    await w3.provider.disconnect()
    return out


def _median(rounds: list[dict], who: str, key: str) -> float:
    return statistics.median(r[who][key] for r in rounds)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=5000, help="block-number calls per client per round")
    parser.add_argument("--concurrency", type=int, default=50)
    parser.add_argument("--logs", type=int, default=12_000, help="logs in the eth_getLogs range (>= 10,000)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args(argv)

    started = time.perf_counter()
    devnet = Devnet.start(chain_id=1)
    proxy = None
    try:
        spam = bulk.emit_swap_logs(devnet, count=args.logs)
        print(
            f"chain ready in {time.perf_counter() - started:.1f}s: {spam['logs']} logs in blocks "
            f"{spam['from_block']}..{spam['to_block']}",
            flush=True,
        )
        bn_rounds, logs_rounds = [], []
        for r in range(args.rounds):
            order = ["quorvane", "web3"] if r % 2 == 0 else ["web3", "quorvane"]
            bn_rounds.append(asyncio.run(block_number_round(devnet.url, args.calls, args.concurrency, order)))
            order3 = ["quorvane", "web3", "raw"] if r % 2 == 0 else ["raw", "web3", "quorvane"]
            logs_rounds.append(
                asyncio.run(get_logs_round(devnet.url, spam["from_block"], spam["to_block"], spam["logs"], order3))
            )
            print(f"round {r + 1}/{args.rounds}: {json.dumps({'block_number': bn_rounds[-1], 'get_logs': logs_rounds[-1]})}", flush=True)

        proxy = ProxyProcess(devnet.url)
        counted = asyncio.run(requests_per_call(proxy, min(args.calls, 1000), args.concurrency))
    finally:
        if proxy is not None:
            proxy.stop()
        devnet.stop()

    q_bn, w_bn = _median(bn_rounds, "quorvane", "calls_per_s"), _median(bn_rounds, "web3", "calls_per_s")
    q_logs, w_logs = _median(logs_rounds, "quorvane", "wall_s"), _median(logs_rounds, "web3", "wall_s")
    raw_logs = _median(logs_rounds, "raw", "wall_s")
    result = {
        "date": time.strftime("%Y-%m-%d %H:%M"),
        "block_number": {
            "calls": args.calls,
            "concurrency": args.concurrency,
            "quorvane_calls_per_s": q_bn,
            "web3_calls_per_s": w_bn,
            "ratio": q_bn / w_bn,
            "quorvane_cpu_ms_per_call": _median(bn_rounds, "quorvane", "cpu_ms_per_call"),
            "web3_cpu_ms_per_call": _median(bn_rounds, "web3", "cpu_ms_per_call"),
            "http_requests_per_call": {k: v["http_per_call"] for k, v in counted.items()},
            "methods_seen": {k: v["methods"] for k, v in counted.items()},
        },
        "get_logs": {
            "logs": spam["logs"],
            "blocks": spam["to_block"] - spam["from_block"] + 1,
            "quorvane_s": q_logs,
            "web3_s": w_logs,
            "aiohttp_json_s": raw_logs,
            "ratio": w_logs / q_logs,
            "quorvane_cpu_s": _median(logs_rounds, "quorvane", "cpu_s"),
            "web3_cpu_s": _median(logs_rounds, "web3", "cpu_s"),
            "aiohttp_json_cpu_s": _median(logs_rounds, "raw", "cpu_s"),
        },
        "rounds": {"block_number": bn_rounds, "get_logs": logs_rounds},
    }
    bn, gl = result["block_number"], result["get_logs"]
    print()
    print(f"eth_blockNumber, {args.calls} calls, {args.concurrency} in flight (median of {args.rounds} rounds):")
    print(f"  quorvane {q_bn:9.0f} calls/s  {bn['quorvane_cpu_ms_per_call']:.3f} ms CPU/call  "
          f"{bn['http_requests_per_call']['quorvane']:.3f} HTTP requests/call {bn['methods_seen']['quorvane']}")
    print(f"  web3.py  {w_bn:9.0f} calls/s  {bn['web3_cpu_ms_per_call']:.3f} ms CPU/call  "
          f"{bn['http_requests_per_call']['web3']:.3f} HTTP requests/call")
    print(f"  quorvane / web3.py = {bn['ratio']:.1f}x")
    print(f"eth_getLogs, {gl['logs']} logs in {gl['blocks']} blocks, into Python (median of {args.rounds}):")
    print(f"  quorvane {q_logs:7.3f} s  (CPU {gl['quorvane_cpu_s']:.3f} s)  -> list of (tx_hash, block, topics text)")
    print(f"  web3.py  {w_logs:7.3f} s  (CPU {gl['web3_cpu_s']:.3f} s)  -> list of AttributeDict log entries")
    print(f"  aiohttp + json.loads {raw_logs:7.3f} s  (CPU {gl['aiohttp_json_cpu_s']:.3f} s)  -> list of dicts (the floor)")
    print(f"  web3.py / quorvane = {gl['ratio']:.1f}x  (target >= 5x: {'met' if gl['ratio'] >= 5 else 'MISSED'})")
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
