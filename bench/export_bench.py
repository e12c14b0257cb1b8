"""`quorvane export` over a range of real swaps on the local chain, the way one
machine runs it: in one process, and spread over a local Dask cluster. Gives
the figures docs/scale.md works from: swaps/s, JSON-RPC calls per swap (by
method) and per partition, counted by a proxy in front of the chain.

    python bench/export_bench.py [--swaps 48000] [--partition-blocks 100] [--chunk-blocks 50]
                                 [--concurrency 16] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

RUN_TIMEOUT = 600.0


def _export(url: str, span: dict, args, extra: list[str], out: Path) -> float:
    command = [
        sys.executable, "-m", "quorvane", "export", "--rpc", url, "--from-block", str(span["from_block"]),
        "--to-block", str(span["to_block"]), "--partition-blocks", str(args.partition_blocks),
        "--chunk-blocks", str(args.chunk_blocks), "--concurrency", str(args.concurrency), "--quiet",
        "--out", str(out), *extra,
    ]
    env = dict(os.environ)
    env.pop("QUORVANE_LOG", None)
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=RUN_TIMEOUT)
    took = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError(f"export {' '.join(extra)} failed ({done.returncode}): {done.stderr}")
    return took


def main(argv: list[str] | None = None) -> int:
    from tests.devnet.bulk import run_bulk_swaps
    from tests.devnet.devnet import Devnet
    from tests.devnet.proxy_process import ProxyProcess

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--swaps", type=int, default=48_000)
    parser.add_argument("--partition-blocks", type=int, default=100)
    parser.add_argument("--chunk-blocks", type=int, default=50)
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args(argv)

    runs = {
        "one process, --jobs 2": ["--jobs", "2"],
        "--workers 2 --jobs 1": ["--workers", "2", "--jobs", "1"],
        "--workers 2 --jobs 2": ["--workers", "2", "--jobs", "2"],
    }
    devnet = Devnet.start(chain_id=1)
    proxy = None
    try:
        span = run_bulk_swaps(devnet, swaps=args.swaps)
        proxy = ProxyProcess(devnet.url)
        results = {}
        for name, extra in runs.items():
            with tempfile.TemporaryDirectory(prefix="quorvane-export-bench-") as tmp:
                out = Path(tmp) / "ds"
                proxy.reset_counters()
                took = _export(proxy.url, span, args, extra, out)
                listed = json.loads((out / "_manifest.json").read_text())
                rows = sum(p["rows"] for p in listed["partitions"])
                if rows != span["swaps"]:
                    raise RuntimeError(f"{name}: {rows} rows written, {span['swaps']} swaps on the chain")
                counters = proxy.counters()
                calls = sum(counters["methods"].values())
                size = sum((out / part["file"]).stat().st_size for part in listed["partitions"])
                results[name] = {
                    "seconds": took, "swaps": rows, "partitions": len(listed["partitions"]),
                    "swaps_per_s": rows / took, "http_requests": counters["http_requests"], "calls": calls,
                    "calls_per_swap": calls / rows, "calls_per_partition": calls / len(listed["partitions"]),
                    "methods": counters["methods"], "parquet_bytes_per_swap": size / rows,
                }
        summary = {"span": {k: span[k] for k in ("from_block", "to_block", "swaps", "transactions", "blocks")},
                   "settings": vars(args) | {"json": None}, "runs": results}
        print(f"{span['swaps']} swaps in {span['blocks']} blocks, {span['transactions']} transactions; "
              f"--partition-blocks {args.partition_blocks} --chunk-blocks {args.chunk_blocks} "
              f"--concurrency {args.concurrency}")
        print(f"{'run':<24} {'wall s':>7} {'swaps/s':>8} {'calls':>6} {'calls/swap':>10} {'calls/part':>10}")
        for name, r in results.items():
            print(f"{name:<24} {r['seconds']:>7.1f} {r['swaps_per_s']:>8.0f} {r['calls']:>6} "
                  f"{r['calls_per_swap']:>10.2f} {r['calls_per_partition']:>10.0f}")
        first = next(iter(results.values()))
        print("calls by method (first run):", json.dumps(first["methods"], sort_keys=True))
        print(f"Parquet (zstd): {first['parquet_bytes_per_swap']:.0f} bytes per swap")
        if args.json:
            args.json.write_text(json.dumps(summary, indent=1) + "\n")
    finally:
        if proxy is not None:
            proxy.stop()
        devnet.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
