"""Peak memory of a long fully enriched swap stream as its range grows: the
Client's Arrow batch stream over the first quarter, half and whole of a chain
of real swaps, each run in a process of its own that reads every batch and
keeps nothing. Memory that the stream holds per swap delivered (an identity
set that only grows, caches without a bound) shows as RSS at the end of the
stream (and its peak) rising with the range; a stream that holds only what is
in flight stays flat. What is in
flight (batch_size x max_concurrent_chunks blocks of swaps) must be small
against the shortest range, or its growth from one range to the next shows too.

    python bench/stream_memory_bench.py [--swaps 20000] [--batch-size 10]
                                        [--max-concurrent-chunks 5] [--path stream|bulk] [--json out.json]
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

WORKER_TIMEOUT = 900.0
SHARES = (0.25, 0.5, 1.0)


async def stream_job(url: str, first: int, last: int, batch_size: int, in_flight: int, path: str) -> dict:
    import quorvane
    from quorvane import bulk

    started = time.perf_counter()
    if path == "bulk":
        stream = bulk.stream_swaps([url], first, last)
        client = None
    else:
        client = quorvane.Client([url], providers_to_race=1)
        stream = client.stream_swaps(
            ["uniswap_v2", "uniswap_v3"], first, last, batches=True, enrich_timestamps=True, enrich_usd=True,
            batch_size=batch_size, max_concurrent_chunks=in_flight,
        )
    swaps = errors = 0
    first_batch_mb = None
    while True:
        try:
            batch = await stream.__anext__()
        except StopAsyncIteration:
            break
        except RuntimeError:
            errors += 1
            continue
        swaps += batch.num_rows
        if first_batch_mb is None:
            first_batch_mb = child.current_rss_mb()
    # Taken while the client and its caches are still alive: what the stream
    # kept beyond its peak of start-up work shows here.
    return {"swaps": swaps, "errors": errors, "wall_s": time.perf_counter() - started,
            "rss_first_batch_mb": first_batch_mb, "rss_end_mb": child.current_rss_mb(),
            "heap_end_mb": child.heap_in_use_mb()}


def worker(args: argparse.Namespace) -> int:
    import pyarrow  # noqa: F401
    import quorvane  # noqa: F401

    result = asyncio.run(stream_job(args.url, args.from_block, args.to_block, args.batch_size,
                                    args.max_concurrent_chunks, args.path))
    result["peak_rss_mb"] = child.rusage()["maxrss_mb"]
    child.report(result)
    return 0


def run_worker(url: str, first: int, last: int, args: argparse.Namespace) -> dict:
    cmd = [
        sys.executable, str(Path(__file__).resolve()), "--worker", "--url", url, "--from-block", str(first),
        "--to-block", str(last), "--batch-size", str(args.batch_size),
        "--max-concurrent-chunks", str(args.max_concurrent_chunks), "--path", args.path,
    ]  # fmt: skip
    return child.run(cmd, "stream worker", WORKER_TIMEOUT + 30)

def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--swaps", type=int, default=20_000)
    parser.add_argument("--batch-size", type=int, default=10, help="blocks per chunk")
    parser.add_argument("--max-concurrent-chunks", type=int, default=5)
    parser.add_argument("--path", choices=["stream", "bulk"], default="stream",
                        help="the Client's batch stream, or quorvane.bulk with its defaults (whose ranges in "
                             "flight hold up to ranges_ahead x target_logs = 40,000 swaps: give it a chain well "
                             "beyond that)")
    parser.add_argument("--json", help="also write the figures here")
    child.add_worker_arguments(parser, action="store_true")
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)

    from tests.devnet import bulk
    from tests.devnet.devnet import Devnet

    devnet = Devnet.start(chain_id=1)
    runs = []
    try:
        span = bulk.run_bulk_swaps(devnet, swaps=args.swaps)
        first, last = span["from_block"], span["to_block"]
        print(f"{span['swaps']} swaps in blocks {first}..{last}", flush=True)
        for share in SHARES:
            end = first + round((last - first + 1) * share) - 1
            run = run_worker(devnet.url, first, end, args)
            run.update({"share": share, "from_block": first, "to_block": end})
            runs.append(run)
            print(f"  {share:>4.0%} of the range: {run['swaps']:>7} swaps, {run['errors']} errors, "
                  f"{run['wall_s']:6.1f} s, RSS after the first batch {run['rss_first_batch_mb']:6.1f} MB, "
                  f"at the end {run['rss_end_mb']:6.1f} MB, peak {run['peak_rss_mb']:6.1f} MB, heap in use at the "
                  f"end {run['heap_end_mb'] or 0:6.1f} MB", flush=True)
    finally:
        devnet.stop()
    small, half, large = runs[0], runs[-2], runs[-1]
    # From the half range on: the shortest run is still warming up (allocator
    # arenas, caches of the first pools and tokens) when it ends. The heap in
    # use, where known, is the sharper measure: RSS also holds pages the
    # allocator keeps after they were freed.
    measure = "heap_end_mb" if large["heap_end_mb"] is not None else "rss_end_mb"
    per_swap = (large[measure] - half[measure]) * 2**20 / max(1, large["swaps"] - half["swaps"])
    print(f"{measure} from the half range to the whole: {half[measure]:.1f} -> {large[measure]:.1f} MB, "
          f"{per_swap:.0f} bytes per extra swap; RSS at the end "
          + ", ".join(f"{r['rss_end_mb']:.1f}" for r in runs)
          + f" MB; peak {small['peak_rss_mb']:.1f} and {large['peak_rss_mb']:.1f} MB for "
          f"{small['swaps']} and {large['swaps']} swaps")
    if args.json:
        Path(args.json).write_text(json.dumps({"date": time.strftime("%Y-%m-%d %H:%M"), "path": args.path,
                                               "runs": runs, "measure": measure,
                                               "bytes_per_extra_swap": per_swap}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
