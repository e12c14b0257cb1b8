"""A fully enriched swap stream over a range with >= 2,000 real swaps on the local
chain, quorvane's Arrow batch stream against the same job written with web3.py,
same run, same chain.

Each side runs in a process of its own (so CPU time and peak memory are its
own), talking to the chain through a counting proxy in a third process:

* quorvane: `Client.stream_swaps([...v2, v3], batches=True, enrich_timestamps=True,
  enrich_usd=True, batch_size, max_concurrent_chunks)`, every batch consumed.
* web3.py: eth_getLogs of both Swap topics, then per swap eth_getTransactionByHash,
  eth_getBlockByNumber, token0() and token1() on the pool, and symbol()/decimals()
  per token through a dict cache; amounts decoded and scaled, `concurrency` swaps
  in flight. It prices nothing in USD (quorvane does: Chainlink per block).
  Run twice: as web3.py comes, and with its request cache on (`web3-cached`:
  repeated eth_chainId, block and transaction look-ups answered locally), which
  is the best it offers for this job; the faster of the two is the peer.

Reported per side: swaps/s, HTTP requests (and JSON-RPC methods) per swap, CPU
time per swap (getrusage, user+system, all threads), peak RSS and the RSS
before the work. For quorvane, the deliberate pauses of its token metadata
enricher (100 ms per distinct pool, then 200 ms — 800 ms from 4 distinct tokens
on — between distinct tokens, per chunk) are recomputed from the batches
received, to show how much of the wall time they are.

    python bench/stream_bench.py [--swaps 2400] [--batch-size 10] [--max-concurrent-chunks 5]
                                 [--concurrency 20] [--json out.json]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from bench import child  # noqa: E402

V2_TOPIC = "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822"
V3_TOPIC = "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67"

# The token metadata enricher's pauses (see the module docstring).
POOL_PAUSE_S = 0.1
TOKEN_PAUSE_FEW_S = 0.2
TOKEN_PAUSE_MANY_S = 0.8
MANY_TOKENS = 4

WORKER_TIMEOUT = 300.0


# -- quorvane side -------------------------------------------------------------


def pause_estimate(batches: list[dict], from_block: int, batch_size: int) -> dict:
    """The enricher's pauses per chunk, from what the chunk's rows hold."""
    chunks: dict[int, dict[str, set]] = {}
    for row in batches:
        chunk = chunks.setdefault((row["block_number"] - from_block) // batch_size, {"pools": set(), "tokens": set()})
        chunk["pools"].add(row["pool_address"])
        for token in (row["token0_address"], row["token1_address"]):
            if token is not None:
                chunk["tokens"].add(token)
    per_chunk = []
    for c in chunks.values():
        tokens = len(c["tokens"])
        token_pause = TOKEN_PAUSE_MANY_S if tokens >= MANY_TOKENS else TOKEN_PAUSE_FEW_S
        per_chunk.append(len(c["pools"]) * POOL_PAUSE_S + max(0, tokens - 1) * token_pause)
    return {
        "chunks": len(per_chunk),
        "pause_s_total": sum(per_chunk),
        "pause_s_max_chunk": max(per_chunk, default=0.0),
    }


async def quorvane_job(url: str, from_block: int, to_block: int, batch_size: int | None, in_flight: int | None) -> dict:
    import quorvane

    client = quorvane.Client([url], providers_to_race=1)
    t0 = time.perf_counter()
    stream = client.stream_swaps(
        ["uniswap_v2", "uniswap_v3"],
        from_block,
        to_block,
        batches=True,
        enrich_timestamps=True,
        enrich_usd=True,
        batch_size=batch_size,
        max_concurrent_chunks=in_flight,
    )
    first_batch_s = None
    columns = ["block_number", "pool_address", "token0_address", "token1_address", "token0_symbol",
               "block_timestamp", "tx_from", "value_usd", "token_bought_amount"]
    rows: list[dict] = []
    batches = 0
    async for batch in stream:
        if first_batch_s is None:
            first_batch_s = time.perf_counter() - t0
        batches += 1
        rows.extend(batch.select(columns).to_pylist())
    wall = time.perf_counter() - t0
    return {
        "wall_s": wall,
        "first_batch_s": first_batch_s,
        "swaps": len(rows),
        "batches": batches,
        "enriched": {
            "token0_symbol": sum(r["token0_symbol"] is not None for r in rows),
            "block_timestamp": sum(r["block_timestamp"] is not None for r in rows),
            "tx_from": sum(r["tx_from"] is not None for r in rows),
            "token_bought_amount": sum(r["token_bought_amount"] is not None for r in rows),
            "value_usd": sum(r["value_usd"] is not None for r in rows),
        },
        # Without a batch size the stream takes one block per chunk.
        "pauses": pause_estimate(rows, from_block, batch_size or 1),
    }


# -- web3.py side --------------------------------------------------------------

POOL_ABI = [
    {"name": "token0", "type": "function", "stateMutability": "view", "inputs": [], "outputs": [{"type": "address"}]},
    {"name": "token1", "type": "function", "stateMutability": "view", "inputs": [], "outputs": [{"type": "address"}]},
]
ERC20_ABI = [
    {"name": "symbol", "type": "function", "stateMutability": "view", "inputs": [], "outputs": [{"type": "string"}]},
    {"name": "decimals", "type": "function", "stateMutability": "view", "inputs": [], "outputs": [{"type": "uint8"}]},
]


async def web3_job(url: str, from_block: int, to_block: int, concurrency: int, cache: bool) -> dict:
    from eth_abi import decode as abi_decode
    from web3 import AsyncWeb3
    from web3.providers.rpc import AsyncHTTPProvider

    # With `cache`, web3.py's own request cache answers repeated chain-id, block
    # and transaction look-ups (its best setting for this job); validation
    # against the finalized block is off, the range is old history.
    extra = {"cache_allowed_requests": True, "request_cache_validation_threshold": None} if cache else {}
    w3 = AsyncWeb3(AsyncHTTPProvider(url, request_kwargs={"timeout": 60}, **extra))
    t0 = time.perf_counter()
    logs = await w3.eth.get_logs({"fromBlock": from_block, "toBlock": to_block, "topics": [[V2_TOPIC, V3_TOPIC]]})
    metadata: dict[str, asyncio.Task] = {}  # token -> task answering (symbol, decimals)
    gate = asyncio.Semaphore(concurrency)

    async def fetch_metadata(token: str) -> tuple[str, int]:
        erc20 = w3.eth.contract(address=token, abi=ERC20_ABI)
        return await erc20.functions.symbol().call(), await erc20.functions.decimals().call()

    def token_metadata(token: str) -> asyncio.Task:
        # The task itself is cached, so concurrent swaps of one token ask once.
        if token not in metadata:
            metadata[token] = asyncio.ensure_future(fetch_metadata(token))
        return metadata[token]

    async def one(log) -> dict:
        async with gate:
            tx = await w3.eth.get_transaction(log["transactionHash"])
            block = await w3.eth.get_block(log["blockNumber"])
            pool = w3.eth.contract(address=log["address"], abi=POOL_ABI)
            token0 = await pool.functions.token0().call()
            token1 = await pool.functions.token1().call()
            (sym0, dec0), (sym1, dec1) = await token_metadata(token0), await token_metadata(token1)
        topic = log["topics"][0].to_0x_hex()
        if topic == V2_TOPIC:
            a0_in, a1_in, a0_out, a1_out = abi_decode(["uint256"] * 4, log["data"])
            zero_sold = a0_in > 0
            sold_raw, bought_raw = (a0_in, a1_out) if zero_sold else (a1_in, a0_out)
        else:
            amount0, amount1, _, _, _ = abi_decode(["int256", "int256", "uint160", "uint128", "int24"], log["data"])
            zero_sold = amount0 > 0
            sold_raw, bought_raw = (amount0, -amount1) if zero_sold else (amount1, -amount0)
        sold_dec, bought_dec = (dec0, dec1) if zero_sold else (dec1, dec0)
        return {
            "block_number": log["blockNumber"],
            "block_timestamp": block["timestamp"],
            "tx_hash": log["transactionHash"].to_0x_hex(),
            "log_index": log["logIndex"],
            "pool_address": log["address"],
            "token0_address": token0,
            "token1_address": token1,
            "token0_symbol": sym0,
            "token1_symbol": sym1,
            "token_sold_amount": sold_raw / 10**sold_dec,
            "token_bought_amount": bought_raw / 10**bought_dec,
            "tx_from": tx["from"],
            "tx_to": tx["to"],
        }

    rows = await asyncio.gather(*(one(log) for log in logs))
    wall = time.perf_counter() - t0
    await w3.provider.disconnect()
    return {
        "wall_s": wall,
        "swaps": len(rows),
        "enriched": {
            "token0_symbol": sum(r["token0_symbol"] is not None for r in rows),
            "block_timestamp": sum(r["block_timestamp"] is not None for r in rows),
            "tx_from": sum(r["tx_from"] is not None for r in rows),
            "token_bought_amount": len(rows),
        },
    }


def worker(args: argparse.Namespace) -> int:
    # Imports first, so "RSS before" is the interpreter plus the client library.
    if args.worker.startswith("quorvane"):
        import pyarrow  # noqa: F401
        import quorvane  # noqa: F401
    else:
        import web3  # noqa: F401
    before = {"rss_mb": child.current_rss_mb(), **child.rusage()}
    if args.worker == "quorvane":
        job = quorvane_job(args.url, args.from_block, args.to_block, args.batch_size, args.max_concurrent_chunks)
    elif args.worker == "quorvane-defaults":
        job = quorvane_job(args.url, args.from_block, args.to_block, None, None)
    else:
        job = web3_job(args.url, args.from_block, args.to_block, args.concurrency, args.worker == "web3-cached")
    result = asyncio.run(asyncio.wait_for(job, WORKER_TIMEOUT))
    after = child.rusage()
    result.update(
        {
            "cpu_s": after["cpu_s"] - before["cpu_s"],
            "rss_before_mb": before["rss_mb"],
            "peak_rss_mb": after["maxrss_mb"],
        }
    )
    child.report(result)
    return 0


# -- driver --------------------------------------------------------------------


def run_worker(name: str, proxy, span: dict, args: argparse.Namespace) -> dict:
    proxy.reset_counters()
    cmd = [
        sys.executable, str(Path(__file__).resolve()), "--worker", name, "--url", proxy.url,
        "--from-block", str(span["from_block"]), "--to-block", str(span["to_block"]),
        "--batch-size", str(args.batch_size), "--max-concurrent-chunks", str(args.max_concurrent_chunks),
        "--concurrency", str(args.concurrency),
    ]  # fmt: skip
    result = child.run(cmd, f"{name} worker", WORKER_TIMEOUT + 30)
    counted = proxy.counters()
    result["http_requests"] = counted["http_requests"]
    result["batch_requests"] = counted.get("batch_requests", 0)
    result["methods"] = counted["methods"]
    swaps = max(1, result["swaps"])
    result["swaps_per_s"] = result["swaps"] / result["wall_s"]
    result["http_per_swap"] = counted["http_requests"] / swaps
    result["cpu_ms_per_swap"] = 1000 * result["cpu_s"] / swaps
    return result


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--swaps", type=int, default=2400)
    parser.add_argument("--batch-size", type=int, default=10, help="quorvane: blocks per chunk")
    parser.add_argument("--max-concurrent-chunks", type=int, default=5)
    parser.add_argument("--concurrency", type=int, default=20, help="web3.py: swaps in flight")
    parser.add_argument(
        "--with-defaults",
        action="store_true",
        help="also stream with quorvane's default chunking (one block per chunk, 4 in flight): slow, see the pauses",
    )
    parser.add_argument("--json", help="also write the figures here")
    child.add_worker_arguments(parser, choices=["quorvane", "quorvane-defaults", "web3", "web3-cached"])
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)

    from tests.devnet import bulk
    from tests.devnet.devnet import Devnet
    from tests.devnet.proxy_process import ProxyProcess

    started = time.perf_counter()
    devnet = Devnet.start(chain_id=1)
    proxy = None
    try:
        span = bulk.run_bulk_swaps(devnet, swaps=args.swaps)
        print(
            f"chain ready in {time.perf_counter() - started:.1f}s: {span['swaps']} swaps in {span['transactions']} "
            f"transactions, blocks {span['from_block']}..{span['to_block']}, {len(span['pools'])} pools, "
            f"{len(span['tokens'])} tokens",
            flush=True,
        )
        proxy = ProxyProcess(devnet.url)
        results = {}
        names = ["quorvane", "web3", "web3-cached"] + (["quorvane-defaults"] if args.with_defaults else [])
        for name in names:
            results[name] = run_worker(name, proxy, span, args)
            print(f"{name}: {json.dumps(results[name])}", flush=True)
    finally:
        if proxy is not None:
            proxy.stop()
        devnet.stop()

    q = results["quorvane"]
    for name, r in results.items():
        if r["swaps"] != span["swaps"]:
            print(f"WARNING: {name} delivered {r['swaps']} swaps, the range holds {span['swaps']}")
    best_peer = max(("web3", "web3-cached"), key=lambda n: results[n]["swaps_per_s"])
    pauses = q["pauses"]
    # Chunks run `max_concurrent_chunks` at a time; their pauses overlap that much.
    pause_wall = pauses["pause_s_total"] / min(args.max_concurrent_chunks, max(1, pauses["chunks"]))
    result = {
        "date": time.strftime("%Y-%m-%d %H:%M"),
        "range": {k: span[k] for k in ("from_block", "to_block", "swaps", "transactions", "blocks")},
        "settings": {
            "batch_size": args.batch_size,
            "max_concurrent_chunks": args.max_concurrent_chunks,
            "web3_concurrency": args.concurrency,
        },
        **results,
        "best_peer": best_peer,
        "speedup": q["swaps_per_s"] / results[best_peer]["swaps_per_s"],
        "quorvane_pause_wall_s_estimate": pause_wall,
        "quorvane_pause_share_estimate": min(1.0, pause_wall / q["wall_s"]),
    }
    print()
    print(f"{span['swaps']} swaps in {span['blocks']} blocks ({span['transactions']} transactions), fully enriched:")
    fmt = "  {:<17} {:8.1f} swaps/s  {:6.2f} s  {:6.3f} HTTP req/swap  {:6.3f} ms CPU/swap  peak RSS {:6.1f} MB (before {:5.1f})"
    for name, r in results.items():
        print(fmt.format(name, r["swaps_per_s"], r["wall_s"], r["http_per_swap"], r["cpu_ms_per_swap"],
                         r["peak_rss_mb"], r["rss_before_mb"]))  # fmt: skip
    print(f"  quorvane / {best_peer} (the faster peer) = {result['speedup']:.2f}x swaps/s")
    for name, r in results.items():
        print(f"  {name:<17} methods: {r['methods']}")
    if "quorvane-defaults" in results:
        d = results["quorvane-defaults"]["pauses"]
        print(
            f"  quorvane-defaults metadata pauses: {d['pause_s_total']:.1f} s over {d['chunks']} one-block chunks, "
            f"4 in flight = ~{d['pause_s_total'] / 4:.1f} s of its {results['quorvane-defaults']['wall_s']:.1f} s"
        )
    print(
        f"  quorvane metadata pauses: {pauses['pause_s_total']:.1f} s over {pauses['chunks']} chunks "
        f"(longest chunk {pauses['pause_s_max_chunk']:.1f} s); ~{pause_wall:.1f} s of wall time with "
        f"{args.max_concurrent_chunks} chunks in flight = ~{100 * result['quorvane_pause_share_estimate']:.0f}% of "
        f"{q['wall_s']:.1f} s; first batch after {q['first_batch_s']:.2f} s"
    )
    print(f"  quorvane enriched columns (non-null of {q['swaps']}): {q['enriched']}")
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
