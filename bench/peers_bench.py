"""quorvane.bulk beside cryo (its PyPI wheel) and the ethers v6 extractor, in
one run, on two chains: the load scenario (real swaps only, every transaction
a swap; tests/devnet/bulk.py) and the busy one (a hundred transactions a block,
a fifth of them swaps; tests/devnet/busy.py).

Tiers of equal work:
* ``logs``: the decoded Swap logs (cryo: eth_getLogs for both Swap topics,
  sender, recipient and amounts cut from the topics and data);
* ``parties``: the logs with block time and each transaction's sender and
  recipient (cryo: logs, blocks and transactions collected together and joined).
quorvane.bulk does more than either (token symbols, decimals, scaled amounts,
USD values): its rows are always fully enriched. The ethers extractor fills
the same columns as quorvane.

Every side runs in a process of its own (its CPU time is its own) through one
counting proxy (HTTP requests and calls per swap alike); every side's rows are
checked against the chain's record, read here straight from the node. Each
side runs ``--rounds`` times; the best round counts. quorvane also runs with
every block read whole (``block_reads="whole"``), for the bytes and calls the
fetch choice saves, with a filter of two pools (on the load chain two quiet
pools, which swap in one block of 25), and with the proxy gzipping
its answers (bytes on the wire beside bytes inflated).

    python bench/peers_bench.py [--rounds 2] [--load-swaps 5000] [--busy-blocks 60] [--json out.json]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from bench import child  # noqa: E402

WORKER_TIMEOUT = 900.0
V2 = "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822"
V3 = "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67"


# ---------------------------------------------------------------- workers


async def bulk_job(args) -> tuple[dict, list]:
    from quorvane import bulk

    options = json.loads(args.options or "{}")
    # Several runs of the same range in one process (profiling): start-up
    # costs then weigh little beside the work.
    repeat = options.pop("repeat", 1)
    t0 = time.perf_counter()
    for _ in range(repeat):
        stream = bulk.stream_swaps([args.url], args.from_block, args.to_block, **options)
        batches = [batch async for batch in stream]
    wall = time.perf_counter() - t0
    cpu = child.rusage()["cpu_s"]  # before the rows are turned into Python objects for checking
    rows = [[r["tx_hash"], r["log_index"], r["block_number"], r["block_timestamp"], r["tx_from"], r["tx_to"]]
            for b in batches for r in b.select(["tx_hash", "log_index", "block_number", "block_timestamp", "tx_from", "tx_to"]).to_pylist()]  # fmt: skip
    rows = [list(r.values()) if isinstance(r, dict) else r for r in rows]
    return {"wall_s": wall, "cpu_end": cpu, "swaps": repeat * sum(b.num_rows for b in batches), "own_stats": stream.stats()}, rows


def cryo_job(args) -> tuple[dict, list]:
    import cryo
    import polars as pl

    options = json.loads(args.options or "{}")
    tier, pools = options.get("tier", "parties"), options.get("pools")
    blocks = [f"{args.from_block}:{args.to_block + 1}"]
    common = {"blocks": blocks, "rpc": args.url, "hex": True, "no_verbose": True}

    async def collect():
        asks = [cryo.async_collect("logs", topic0=[V2, V3], **common, **({"contract": pools} if pools else {}))]
        if tier == "parties":
            asks.append(cryo.async_collect("blocks", include_columns=["timestamp"], **common))
            asks.append(cryo.async_collect("transactions", **common))
        return await asyncio.gather(*asks)

    t0 = time.perf_counter()
    got = asyncio.run(collect())
    logs = got[0]
    # Decoded as quorvane decodes: the two addresses from the topics, the
    # amounts (kept as hex words) from the data.
    word = lambda i: pl.col("data").str.slice(2 + 64 * i, 64)  # noqa: E731
    logs = logs.with_columns(
        sender=pl.col("topic1").str.slice(26), recipient=pl.col("topic2").str.slice(26),
        a0=word(0), a1=word(1), a2=word(2), a3=word(3),
    )
    if tier == "parties":
        blocks_df, txs = got[-2], got[-1]
        logs = logs.join(blocks_df.select("block_number", "timestamp"), on="block_number", how="left")
        txs = txs.select(tx="transaction_hash", from_address="from_address", to_address="to_address")
        logs = logs.join(txs, left_on="transaction_hash", right_on="tx", how="left")
    wall = time.perf_counter() - t0
    cpu = child.rusage()["cpu_s"]
    cols = ["transaction_hash", "log_index", "block_number"] + (["timestamp", "from_address", "to_address"] if tier == "parties" else [])
    rows = [list(r) + [None] * (6 - len(r)) for r in logs.select(cols).iter_rows()]
    return {"wall_s": wall, "cpu_end": cpu, "swaps": logs.height}, rows


def worker(args: argparse.Namespace) -> int:
    import pyarrow  # noqa: F401
    if args.worker == "cryo":
        import cryo  # noqa: F401
        import polars  # noqa: F401
    else:
        import quorvane.bulk  # noqa: F401
    before = {"rss_mb": child.current_rss_mb(), **child.rusage()}
    if args.worker == "cryo":
        result, rows = cryo_job(args)
    else:
        result, rows = asyncio.run(asyncio.wait_for(bulk_job(args), WORKER_TIMEOUT))
    after = child.rusage()
    result.update({"cpu_s": result.pop("cpu_end") - before["cpu_s"], "rss_before_mb": before["rss_mb"], "peak_rss_mb": after["maxrss_mb"]})
    Path(args.rows_out).write_text(json.dumps(rows))
    child.report(result)
    return 0


# ---------------------------------------------------------------- the run


def chain_record(url: str, first: int, last: int, pools=None) -> dict:
    """(tx hash, log index) -> [block, time, sender, recipient] of every Swap
    log in first..last, from the node itself."""
    from tests.devnet.chain import RpcClient, checksum, to_int

    rpc = RpcClient(url)
    try:
        criteria = {"fromBlock": hex(first), "toBlock": hex(last), "topics": [[V2, V3]]}
        if pools:
            criteria["address"] = pools
        logs = rpc.call("eth_getLogs", [criteria])
        numbers = sorted({to_int(log["blockNumber"]) for log in logs})
        blocks = {}
        for at in range(0, len(numbers), 50):
            part = numbers[at : at + 50]
            for n, b in zip(part, rpc.batch([("eth_getBlockByNumber", [hex(n), True]) for n in part])):
                blocks[n] = b
    finally:
        rpc.close()
    out = {}
    for log in logs:
        b = blocks[to_int(log["blockNumber"])]
        tx = b["transactions"][to_int(log["transactionIndex"])]
        out[(log["transactionHash"], to_int(log["logIndex"]))] = [
            to_int(b["number"]), to_int(b["timestamp"]), checksum(tx["from"]), checksum(tx["to"]) if tx.get("to") else None]
    return out


def check_rows(rows: list, record: dict, parties: bool) -> str | None:
    """What is wrong with a side's rows, or None."""
    from tests.devnet.chain import checksum

    seen = {}
    for tx, index, block, ts, sender, to in rows:
        seen[(tx, int(index))] = [int(block), ts, sender, to]
    if len(seen) != len(rows):
        return f"{len(rows) - len(seen)} rows twice"
    if set(seen) != set(record):
        return f"{len(set(record) - set(seen))} swaps missing, {len(set(seen) - set(record))} not on the chain"
    if not parties:
        return None
    for key, want in record.items():
        block, ts, sender, to = seen[key]
        got = [block, int(ts) if ts is not None else None, checksum(sender) if sender else None, checksum(to) if to else None]
        if got != want:
            return f"{key}: {got} where the chain has {want}"
    return None


def measure(kind: str, options: dict, url: str, first: int, last: int, proxy) -> tuple[dict, list]:
    proxy.reset_counters()
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as fh:
        rows_path = fh.name
    try:
        if kind == "ethers":
            cmd = ["node", str(ROOT / "bench" / "ethers_extractor.mjs"), url, str(first), str(last)]
            env_rows = {"ROWS_OUT": rows_path}
        else:
            cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", kind, "--url", url,
                   "--from-block", str(first), "--to-block", str(last), "--options", json.dumps(options),
                   "--rows-out", rows_path]  # fmt: skip
            env_rows = {}
        # numpy's OpenBLAS threads (pyarrow and polars import numpy) spin for a
        # while after start-up; nothing here uses BLAS, so keep them out of every
        # side's CPU time.
        env_rows["OPENBLAS_NUM_THREADS"] = "1"
        old = {k: os.environ.get(k) for k in env_rows}
        os.environ.update(env_rows)
        try:
            result = child.run(cmd, kind, WORKER_TIMEOUT + 30)
        finally:
            for k, v in old.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        rows = json.loads(Path(rows_path).read_text())
    finally:
        os.unlink(rows_path)
    counted = proxy.counters()
    result["http_requests"] = counted["http_requests"]
    result["calls"] = sum(counted["methods"].values())
    result["methods"] = counted["methods"]
    swaps = max(1, result["swaps"])
    result["swaps_per_s"] = result["swaps"] / result["wall_s"]
    result["http_per_swap"] = result["http_requests"] / swaps
    result["calls_per_swap"] = result["calls"] / swaps
    result["cpu_us_per_swap"] = 1e6 * result["cpu_s"] / swaps
    return result, rows


# Sides whose answers the proxy gzips (when asked for it): bytes on the wire
# beside bytes inflated.
GZIPPED = {"quorvane-bulk-gzip"}


def sides(pools: list[str]) -> list[tuple[str, str, dict, bool, bool]]:
    """(name, worker, options, parties checked, filtered)."""
    return [
        ("quorvane-bulk", "bulk", {}, True, False),
        ("quorvane-bulk-gzip", "bulk", {}, True, False),
        ("quorvane-bulk-whole", "bulk", {"block_reads": "whole"}, True, False),
        ("cryo-parties", "cryo", {"tier": "parties"}, True, False),
        ("cryo-logs", "cryo", {"tier": "logs"}, False, False),
        ("ethers", "ethers", {}, True, False),
        ("quorvane-bulk-2pools", "bulk", {"pools": pools}, True, True),
        ("cryo-parties-2pools", "cryo", {"tier": "parties", "pools": pools}, True, True),
    ]


def run_scenario(name: str, build, rounds: int) -> dict:
    from tests.devnet.devnet import Devnet
    from tests.devnet.proxy_process import ProxyProcess

    started = time.perf_counter()
    devnet = Devnet.start(chain_id=1)
    proxy = None
    out: dict = {}
    try:
        span = build(devnet)
        first, last = span["from_block"], span["to_block"]
        pools = span.get("quiet_pools") or span["pools"][:2]
        record = chain_record(devnet.url, first, last)
        filtered = chain_record(devnet.url, first, last, pools)
        print(f"[{name}] chain ready in {time.perf_counter() - started:.1f}s: {len(record)} swaps in blocks {first}..{last}",
              flush=True)  # fmt: skip
        proxy = ProxyProcess(devnet.url)
        for side, kind, options, parties, only_pools in sides(pools):
            proxy.set_default(gzip=side in GZIPPED)
            best = None
            for _ in range(rounds):
                result, rows = measure(kind, options, proxy.url, first, last, proxy)
                result["wrong"] = check_rows(rows, filtered if only_pools else record, parties)
                if best is None or result["swaps_per_s"] > best["swaps_per_s"]:
                    best = result
            out[side] = best
            flag = f"  WRONG: {best['wrong']}" if best["wrong"] else ""
            print(f"[{name}] {side}: {best['swaps']} swaps, {best['swaps_per_s']:.0f}/s{flag}", flush=True)
    finally:
        if proxy is not None:
            proxy.stop()
        devnet.stop()
    return {"swaps": len(record), "from_block": first, "to_block": last, "sides": out}


def report(name: str, scenario: dict) -> None:
    s = scenario["sides"]
    print(f"\n{name}: {scenario['swaps']} swaps, blocks {scenario['from_block']}..{scenario['to_block']}")
    fmt = ("  {:<22} {:9.0f} swaps/s  {:7.3f} HTTP/swap  {:7.3f} calls/swap  {:8.1f} us CPU/swap  "
           "{:>8} bytes/swap wire  {:>8} inflated  {}")
    for side, r in s.items():
        own = r.get("own_stats") or {}
        per = lambda key: f"{own[key] / max(1, r['swaps']):,.0f}" if own.get(key) else "-"  # noqa: E731
        print(fmt.format(side, r["swaps_per_s"], r["http_per_swap"], r["calls_per_swap"], r["cpu_us_per_swap"],
                         per("bytes_wire"), per("bytes_inflated"),
                         "rows OK" if not r["wrong"] else "ROWS WRONG: " + r["wrong"]))  # fmt: skip
    q = s["quorvane-bulk"]
    for peer in ("cryo-parties", "cryo-logs", "ethers"):
        print(f"  quorvane-bulk / {peer} = {q['swaps_per_s'] / s[peer]['swaps_per_s']:.2f}x")
    print(f"  with two pools: quorvane-bulk / cryo-parties = "
          f"{s['quorvane-bulk-2pools']['swaps_per_s'] / s['cryo-parties-2pools']['swaps_per_s']:.2f}x")  # fmt: skip
    whole = s["quorvane-bulk-whole"]["own_stats"]
    if whole.get("bytes_inflated"):
        print(f"  bytes read, chosen vs every block whole: {q['own_stats']['bytes_inflated'] / whole['bytes_inflated']:.3f}; "
              f"blocks by hash / whole / receipts: {q['own_stats']['blocks_by_hash']} / {q['own_stats']['blocks_whole']} / "
              f"{q['own_stats']['blocks_receipts']}")  # fmt: skip


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--load-swaps", type=int, default=5000)
    parser.add_argument("--load-blocks", type=int, default=250)
    parser.add_argument("--busy-blocks", type=int, default=60)
    parser.add_argument("--busy-per-block", type=int, default=106)
    parser.add_argument("--busy-swaps-per-block", type=int, default=19)
    parser.add_argument("--only", choices=["load", "busy"])
    parser.add_argument("--json", help="also write the figures here")
    child.add_worker_arguments(parser, choices=["bulk", "cryo"])
    parser.add_argument("--options", help=argparse.SUPPRESS)
    parser.add_argument("--rows-out", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)

    from tests.devnet import bulk as devnet_bulk
    from tests.devnet.busy import build_busy

    def load(devnet):
        per_tx = 4
        txs_per_block = max(1, -(-args.load_swaps // (per_tx * args.load_blocks)))
        # Two quiet pools beside the busy ones: what the two-pool filter reads
        # (one swap each every 25th block).
        return devnet_bulk.run_bulk_swaps(devnet, swaps=args.load_swaps, swaps_per_tx=per_tx, txs_per_block=txs_per_block,
                                          quiet_pools=2)

    def busy(devnet):
        return build_busy(devnet, args.busy_blocks, args.busy_per_block, args.busy_swaps_per_block)

    results = {}
    for name, build in (("load", load), ("busy", busy)):
        if args.only in (None, name):
            results[name] = run_scenario(name, build, args.rounds)
    for name, scenario in results.items():
        report(name, scenario)
    if args.json:
        Path(args.json).write_text(json.dumps({"date": time.strftime("%Y-%m-%d %H:%M"), **results}, indent=1, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
