"""quorvane.bulk against an ethers v6 extractor and a web3.py one, same run,
same chain: at least 5,000 real swaps over 250 blocks (tests/devnet/bulk.py).

Each extractor runs in a process of its own (CPU time and peak memory are its
own) and talks to the chain through a counting proxy in a third process, which
gives HTTP requests per swap for all of them alike:

* quorvane-bulk: `quorvane.bulk.stream_swaps` over the whole range, every batch
  read; also over the first half of the range (`quorvane-bulk-half`), to show
  memory staying flat as the range grows, and once straight at the node
  (`quorvane-direct`, requests from its own counters) to show what the proxy costs.
* ethers: bench/ethers_extractor.mjs (npm ethers v6, installed by bench/run.sh):
  eth_getLogs in chunks, getBlock(n, true) per block, promise caches for pool
  tokens and token metadata, the price feed per block, ethers' JSON-RPC batching.
* web3.py: the per-swap script of stream_bench.py with web3.py's request cache on.

A V4 share follows the V2/V3 range (tests/devnet/v4.py: the real PoolManager,
`--v4-swaps` more swaps on its pools): `quorvane-bulk-v4` reads the V2/V3 range
and the V4 blocks after it together, beside the figures above, which stay
those of the V2/V3 range alone.

    python bench/bulk_bench.py [--swaps 5000] [--blocks 250] [--v4-swaps 1250] [--json out.json] [--skip-web3]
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
from bench.stream_bench import web3_job  # noqa: E402

WORKER_TIMEOUT = 600.0


async def bulk_job(url: str, from_block: int, to_block: int) -> dict:
    from quorvane import bulk

    t0 = time.perf_counter()
    stream = bulk.stream_swaps([url], from_block, to_block)
    swaps = priced = timed = 0
    async for batch in stream:
        swaps += batch.num_rows
        priced += batch.num_rows - batch.column("value_usd").null_count
        timed += batch.num_rows - batch.column("block_timestamp").null_count
    wall = time.perf_counter() - t0
    return {"wall_s": wall, "swaps": swaps, "priced": priced, "timed": timed, "own_stats": stream.stats()}


def worker(args: argparse.Namespace) -> int:
    if args.worker == "web3":
        import web3  # noqa: F401
    else:
        import pyarrow  # noqa: F401
        import quorvane.bulk  # noqa: F401
    before = {"rss_mb": child.current_rss_mb(), **child.rusage()}
    if args.worker == "web3":
        job = web3_job(args.url, args.from_block, args.to_block, 20, True)
    else:
        job = bulk_job(args.url, args.from_block, args.to_block)
    result = asyncio.run(asyncio.wait_for(job, WORKER_TIMEOUT))
    after = child.rusage()
    result.update({"cpu_s": after["cpu_s"] - before["cpu_s"], "rss_before_mb": before["rss_mb"], "peak_rss_mb": after["maxrss_mb"]})
    child.report(result)
    return 0


def measure(name: str, url: str, first: int, last: int, proxy) -> dict:
    if proxy is not None:
        proxy.reset_counters()
    if name == "ethers":
        cmd = ["node", str(ROOT / "bench" / "ethers_extractor.mjs"), url, str(first), str(last)]
    else:
        worker_name = "web3" if name == "web3" else "bulk"
        cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", worker_name, "--url", url,
               "--from-block", str(first), "--to-block", str(last)]  # fmt: skip
    result = child.run(cmd, name, WORKER_TIMEOUT + 30)
    if proxy is not None:
        counted = proxy.counters()
        result["http_requests"] = counted["http_requests"]
        result["batch_requests"] = counted.get("batch_requests", 0)
        result["methods"] = counted["methods"]
    else:
        result["http_requests"] = result["own_stats"]["http_requests"]
    swaps = max(1, result["swaps"])
    result["swaps_per_s"] = result["swaps"] / result["wall_s"]
    result["http_per_swap"] = result["http_requests"] / swaps
    result["cpu_us_per_swap"] = 1e6 * result["cpu_s"] / swaps
    return result


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--swaps", type=int, default=5000)
    parser.add_argument("--blocks", type=int, default=250)
    parser.add_argument("--v4-swaps", type=int, default=1250, help="V4 swaps after the V2/V3 range (0: none)")
    parser.add_argument("--skip-web3", action="store_true", help="web3.py takes a minute or more; leave it out")
    parser.add_argument("--json", help="also write the figures here")
    child.add_worker_arguments(parser, choices=["bulk", "web3"])
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)

    from tests.devnet import bulk as devnet_bulk
    from tests.devnet.devnet import Devnet
    from tests.devnet.proxy_process import ProxyProcess

    started = time.perf_counter()
    devnet = Devnet.start(chain_id=1)
    proxy = None
    results: dict[str, dict] = {}
    try:
        per_tx = 4
        txs_per_block = max(1, -(-args.swaps // (per_tx * args.blocks)))
        span = devnet_bulk.run_bulk_swaps(devnet, swaps=args.swaps, swaps_per_tx=per_tx, txs_per_block=txs_per_block)
        first, last = span["from_block"], span["to_block"]
        v4_last = None
        if args.v4_swaps:
            from tests.devnet.v4 import build_v4, run_v4_bench_swaps

            v4_record = build_v4(devnet)
            v4_span = run_v4_bench_swaps(devnet, v4_record, swaps=args.v4_swaps, swaps_per_tx=per_tx,
                                         txs_per_block=txs_per_block)
            v4_last = v4_span["to_block"]
            v4_swaps = len(v4_record["swaps"]) + v4_span["swaps"]
            print(f"V4 share: {v4_swaps} swaps in blocks {v4_record['from_block']}..{v4_last}", flush=True)
        print(f"chain ready in {time.perf_counter() - started:.1f}s: {span['swaps']} swaps in {span['blocks']} blocks "
              f"({span['transactions']} transactions), blocks {first}..{last}", flush=True)  # fmt: skip
        proxy = ProxyProcess(devnet.url)
        half = first + (last - first) // 2
        plan = [("quorvane-bulk", proxy.url, first, last), ("quorvane-bulk-half", proxy.url, first, half),
                ("quorvane-direct", devnet.url, first, last), ("ethers", proxy.url, first, last)]  # fmt: skip
        if v4_last is not None:
            plan.append(("quorvane-bulk-v4", proxy.url, first, v4_last))
        if not args.skip_web3:
            plan.append(("web3", proxy.url, first, last))
        for name, url, a, b in plan:
            results[name] = measure(name, url, a, b, proxy if url == proxy.url else None)
            r = results[name]
            print(f"{name}: {r['swaps']} swaps in {r['wall_s']:.2f}s", flush=True)
    finally:
        if proxy is not None:
            proxy.stop()
        devnet.stop()

    q, e = results["quorvane-bulk"], results["ethers"]
    summary = {
        "date": time.strftime("%Y-%m-%d %H:%M"),
        "range": {k: span[k] for k in ("from_block", "to_block", "swaps", "transactions", "blocks")},
        **results,
        "ratio_vs_ethers": q["swaps_per_s"] / e["swaps_per_s"],
        "direct_ratio_vs_ethers": results["quorvane-direct"]["swaps_per_s"] / e["swaps_per_s"],
    }
    if "web3" in results:
        summary["ratio_vs_web3"] = q["swaps_per_s"] / results["web3"]["swaps_per_s"]
    print()
    print(f"{span['swaps']} swaps in {span['blocks']} blocks, fully enriched:")
    fmt = "  {:<19} {:9.1f} swaps/s  {:7.2f} s  {:7.4f} HTTP req/swap  {:8.1f} us CPU/swap  peak RSS {:6.1f} MB (before {:5.1f})"
    for name, r in results.items():
        print(fmt.format(name, r["swaps_per_s"], r["wall_s"], r["http_per_swap"], r["cpu_us_per_swap"],
                         r["peak_rss_mb"], r["rss_before_mb"]))  # fmt: skip
        expected = {"quorvane-bulk-half": r["swaps"], "quorvane-bulk-v4": span["swaps"] + (v4_swaps if v4_last else 0)}
        if r["swaps"] != expected.get(name, span["swaps"]):
            print(f"  WARNING: {name} delivered {r['swaps']} swaps, the range holds {span['swaps']}")
    print(f"  quorvane-bulk / ethers = {summary['ratio_vs_ethers']:.2f}x swaps/s (straight at the node: "
          f"{summary['direct_ratio_vs_ethers']:.2f}x)")  # fmt: skip
    if "ratio_vs_web3" in summary:
        print(f"  quorvane-bulk / web3.py = {summary['ratio_vs_web3']:.2f}x swaps/s")
    if "quorvane-bulk-v4" in results:
        v = results["quorvane-bulk-v4"]
        summary["v4_share"] = v4_swaps / max(1, v["swaps"])
        summary["v4_ratio_vs_without"] = v["swaps_per_s"] / q["swaps_per_s"]
        print(f"  with a V4 share of {summary['v4_share']:.0%}: {v['swaps_per_s']:.1f} swaps/s, "
              f"{summary['v4_ratio_vs_without']:.2f}x the V2/V3 range alone")  # fmt: skip
    print(f"  peak RSS, half range vs whole: {results['quorvane-bulk-half']['peak_rss_mb']:.1f} MB vs {q['peak_rss_mb']:.1f} MB")
    for name, r in results.items():
        own = r.get("own_stats") or {}
        if own.get("bytes_inflated"):
            swaps = max(1, r["swaps"])
            print(f"  {name:<19} answer bytes/swap: {own['bytes_wire'] / swaps:,.0f} on the wire, "
                  f"{own['bytes_inflated'] / swaps:,.0f} inflated")  # fmt: skip
    for name, r in results.items():
        if "methods" in r:
            print(f"  {name:<19} methods: {r['methods']}")
    if args.json:
        Path(args.json).write_text(json.dumps(summary, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
