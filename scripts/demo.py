"""Starts the local test chain, exports every swap on it with `quorvane export`
and queries the Parquet dataset with DuckDB."""

from __future__ import annotations

import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import duckdb  # noqa: E402

from tests.devnet.devnet import Devnet  # noqa: E402

TOP_POOLS = """
SELECT dex_protocol AS protocol,
       any_value(token0_symbol) || '/' || any_value(token1_symbol) AS pair,
       count(*) AS swaps,
       round(sum(value_usd), 2) AS volume_usd,
       pool_address
FROM read_parquet('{dataset}/*.parquet')
GROUP BY dex_protocol, pool_address
ORDER BY volume_usd DESC NULLS LAST
LIMIT 5
"""


def export(url: str, record: dict, out: Path) -> int:
    command = [
        sys.executable, "-m", "quorvane", "export", "--rpc", url,
        "--from-block", str(record["from_block"]), "--to-block", str(record["to_block"]),
        "--out", str(out), "--partition-blocks", "5", "--chunk-blocks", "1", "--jobs", "4",
    ]
    print("$ quorvane " + " ".join(command[3:]), flush=True)
    # Run from elsewhere, so the source tree's python/ folder cannot shadow the install.
    return subprocess.run(command, cwd=out.parent).returncode


def main() -> int:
    net = Devnet.start(chain_id=1)
    try:
        record = net.record
        print(f"local chain at {net.url}: {len(record['swaps'])} swaps in blocks "
              f"{record['from_block']}..{record['to_block']}")
        with tempfile.TemporaryDirectory(prefix="quorvane-demo-") as scratch:
            out = Path(scratch) / "swaps"
            status = export(net.url, record, out)
            if status != 0:
                return status
            print(f"\nparts: {', '.join(sorted(p.name for p in out.glob('*.parquet')))}")
            print("\ntop pools by USD volume (DuckDB over the Parquet files):")
            duckdb.sql(TOP_POOLS.format(dataset=out)).show()
            rows = duckdb.sql(f"SELECT count(*) FROM read_parquet('{out}/*.parquet')").fetchall()[0][0]
    finally:
        net.stop()
    print(f"{rows} rows exported, {len(record['swaps'])} swaps on the chain")
    return 0 if rows == len(record["swaps"]) else 1


if __name__ == "__main__":
    sys.exit(main())
