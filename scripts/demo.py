"""Starts the local test chain and shows what quorvane sees on it."""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import quorvane  # noqa: E402
from tests.devnet.devnet import Devnet  # noqa: E402


def main() -> int:
    print(f"quorvane: {quorvane.__doc__}; exports {', '.join(quorvane.__all__)}")
    net = Devnet.start(chain_id=1)
    try:
        record = net.record
        swaps = record["swaps"]
        print(f"local chain at {net.url} (chain id {record['chain_id']})")
        print(
            f"{len(swaps)} swaps in blocks {record['from_block']}..{record['to_block']}, "
            f"{len(record['pools'])} pools, {len(record['tokens'])} tokens"
        )
        for pool in record["pools"]:
            t0 = record["tokens"][pool["token0"]]["symbol"]
            t1 = record["tokens"][pool["token1"]]["symbol"]
            print(f"  {pool['protocol']:<10} {pool['address']}  {t0}/{t1}")
    finally:
        net.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
