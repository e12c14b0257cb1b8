"""Where the rows of one partition come from: the batch stream, one per pool
filter. Everything the export knows about fetching is in this function, so a
faster source can take its place."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Optional

import pyarrow as pa

import quorvane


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
