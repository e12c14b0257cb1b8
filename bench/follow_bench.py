"""How fast a following `quorvane.bulk.stream_swaps(..., follow=True)` hands a
new block's swaps to Python, and what following costs in calls.

On a devnet of its own: the stream follows the head; the benchmark mines one
block of swaps at a time (a transaction of a few swaps, then `evm_mine`) and
measures from the moment the node has the block (the mining call returned) to
the moment its rows arrive in Python. Over HTTP polling at a few intervals and
with new heads pushed over WebSocket, the blocks read through a counting proxy,
which gives the calls per new block (the stream's head polls included) alike
for every setting.

    python bench/follow_bench.py [--blocks 40] [--intervals 0.05,0.25,1] [--json out.json]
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

from tests.devnet.bulk import run_bulk_swaps  # noqa: E402
from tests.devnet.devnet import Devnet  # noqa: E402
from tests.devnet.proxy_process import ProxyProcess  # noqa: E402


def head(net) -> int:
    return int(net.rpc("eth_blockNumber", []), 16)


async def measure(net, urls: list[str], interval: float, blocks: int, proxy: ProxyProcess) -> dict:
    from quorvane import bulk

    start = head(net) + 1
    stream = bulk.stream_swaps(urls, start, None, follow=True, poll_interval=interval, checkpoints=True)
    delays: list[float] = []
    try:
        await asyncio.sleep(interval * 2)
        proxy.reset_counters()
        for _ in range(blocks):
            run = await asyncio.to_thread(run_bulk_swaps, net, 4, 4, 1)
            number = run["to_block"]
            appeared = time.perf_counter()
            while True:
                item = await asyncio.wait_for(stream.__anext__(), 30)
                if isinstance(item, bulk.Checkpoint) and item.block >= number:
                    break
                if hasattr(item, "num_rows") and number in item["block_number"].to_pylist():
                    delays.append(time.perf_counter() - appeared)
        counters = proxy.counters()
    finally:
        await stream.close()
    new_blocks = head(net) - start + 1
    delays.sort()
    return {
        "poll_interval_s": interval,
        "blocks_with_swaps": len(delays),
        "median_ms": statistics.median(delays) * 1e3,
        "p90_ms": delays[int(len(delays) * 0.9) - 1] * 1e3,
        "calls_per_new_block": sum(counters.get("methods", {}).values()) / max(new_blocks, 1),
        "calls_by_method": counters.get("methods", {}),
        "http_requests_per_new_block": counters.get("http_requests", 0) / max(new_blocks, 1),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--blocks", type=int, default=40)
    parser.add_argument("--intervals", default="0.05,0.25,1")
    parser.add_argument("--json")
    args = parser.parse_args()
    net = Devnet.start(chain_id=1)
    proxy = ProxyProcess(net.url)
    results = []
    try:
        ws = net.url.replace("http://", "ws://")
        settings = [("http poll", [proxy.url], float(x)) for x in args.intervals.split(",")]
        # Heads pushed by the node straight over WebSocket, blocks read through the proxy;
        # the poll (30 s) only as the fallback.
        settings.append(("websocket", [proxy.url, ws], 30.0))
        for transport, urls, interval in settings:
            result = asyncio.run(measure(net, urls, interval, args.blocks, proxy))
            result["transport"] = transport
            results.append(result)
            print(
                f"{transport:9} {interval:>5.2f} s: median {result['median_ms']:7.1f} ms, p90 {result['p90_ms']:7.1f} ms, "
                f"{result['calls_per_new_block']:.1f} calls and {result['http_requests_per_new_block']:.1f} HTTP "
                f"requests per new block ({result['blocks_with_swaps']} blocks)",
                flush=True,
            )
    finally:
        proxy.stop()
        net.stop()
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
