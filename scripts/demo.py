"""Starts the local test chain and streams every swap on it through quorvane."""

from __future__ import annotations

import asyncio
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import quorvane  # noqa: E402
from tests.devnet.devnet import Devnet  # noqa: E402

# (column, header, width)
COLUMNS = [
    ("block_number", "block", 6), ("log_index", "log", 3), ("dex_protocol", "protocol", 10),
    ("token_sold_symbol", "sold", 6), ("token_sold_amount", "sold amount", 14), ("token_bought_symbol", "bought", 6),
    ("token_bought_amount", "bought amount", 14), ("value_usd", "value USD", 12),
    ("value_usd_method", "value method", 25), ("tx_hash", "tx", 14),
]


def cell(value, width):
    if value is None:
        text = "-"
    elif isinstance(value, float):
        text = f"{value:.6g}"
    else:
        text = str(value)
    if len(text) > width:
        text = text[: width - 1] + "…"
    return text.ljust(width)


async def stream_all(url: str, record: dict) -> int:
    client = quorvane.Client([url])
    print(f"chain id {await client.get_chain_id()}, latest block {await client.get_block_number()}")
    start = time.monotonic()
    stream = client.stream_swaps(
        ["uniswap_v2", "uniswap_v3"], record["from_block"], record["to_block"],
        enrich_timestamps=True, enrich_usd=True, batch_size=4, batches=True,
    )
    rows = []
    async for batch in stream:
        rows.extend(batch.to_pylist())
    rows.sort(key=lambda r: (r["block_number"], r["log_index"]))
    print(" ".join(cell(header, width) for _, header, width in COLUMNS))
    for row in rows:
        print(" ".join(cell(row[name], width) for name, _, width in COLUMNS))
    stats = await stream.get_stats()
    print(f"{len(rows)} rows in {time.monotonic() - start:.1f} s; stream counters: {stats}")
    return len(rows)


def main() -> int:
    net = Devnet.start(chain_id=1)
    try:
        record = net.record
        print(f"local chain at {net.url}: {len(record['swaps'])} swaps in blocks "
              f"{record['from_block']}..{record['to_block']}")
        rows = asyncio.run(stream_all(net.url, record))
    finally:
        net.stop()
    return 0 if rows == len(record["swaps"]) else 1


if __name__ == "__main__":
    sys.exit(main())
