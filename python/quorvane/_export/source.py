"""Where the rows of one partition come from: the batch stream, one per pool
filter. Everything the export and the Dask reader know about fetching is in
fetch_partition, so a faster source can take its place there alone."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import Callable, Optional

import pyarrow as pa
import pyarrow.compute as pc

import quorvane

from .schema import SWAP_SCHEMA

_ORDER = [("block_number", "ascending"), ("log_index", "ascending")]


class SourceError(Exception):
    """The partition could not be fetched completely; the message says why."""


@dataclass(frozen=True)
class SourceSettings:
    rpc_urls: tuple[str, ...]
    protocols: tuple[str, ...]
    pools: tuple[str, ...]  # empty: every pool
    timestamps: bool
    usd: bool
    chunk_blocks: int
    concurrency: int


async def fetch_partition(
    settings: SourceSettings, first: int, last: int, on_batch: Callable[[pa.RecordBatch], None]
) -> None:
    """Hands every swap of blocks first..last to on_batch, in batches of any
    order. Raises SourceError when any part of the range failed: a stream
    reports a failed chunk as an error item and goes on, so a partition with
    one is incomplete."""
    pools: tuple[Optional[str], ...] = settings.pools or (None,)
    for pool in pools:
        try:
            stream = quorvane.stream_dex_swaps(
                list(settings.protocols), first, last, pool, settings.chunk_blocks, list(settings.rpc_urls),
                settings.timestamps, settings.usd, settings.concurrency, None,
            )
        except (RuntimeError, ValueError, quorvane.QuorvaneError) as error:
            raise SourceError(str(error)) from None
        try:
            while (batch := await stream.recv()) is not None:
                on_batch(batch)
        except (RuntimeError, ValueError, quorvane.QuorvaneError) as error:
            await stream.close()
            raise SourceError(str(error)) from None


def partition_table(batches: list[pa.RecordBatch], first: int, last: int) -> pa.Table:
    """The partition's rows as one table in (block, log index) order; raises
    SourceError for batches of other columns or rows outside first..last."""
    for batch in batches:
        if not batch.schema.equals(SWAP_SCHEMA):
            raise SourceError(f"batch with unexpected columns: {batch.schema.names}")
    table = pa.Table.from_batches(batches, schema=SWAP_SCHEMA).sort_by(_ORDER)
    if table.num_rows:
        low, high = pc.min(table["block_number"]).as_py(), pc.max(table["block_number"]).as_py()
        if low < first or high > last:
            raise SourceError(f"rows of blocks {low}..{high} for partition {first}..{last}")
    return table


def read_partition(
    settings: SourceSettings, first: int, last: int, on_batch: Optional[Callable[[pa.RecordBatch], None]] = None
) -> pa.Table:
    """fetch_partition for callers without an event loop (Dask tasks)."""
    batches: list[pa.RecordBatch] = []

    def take(batch: pa.RecordBatch) -> None:
        batches.append(batch)
        if on_batch is not None:
            on_batch(batch)

    asyncio.run(fetch_partition(settings, first, last, take))
    return partition_table(batches, first, last)
