"""Where the rows of one partition come from: the bulk path, one run per
partition. Everything the export and the Dask reader know about fetching is in
fetch_partition, and every message it raises has its endpoints masked."""

from __future__ import annotations

import asyncio
import inspect
from dataclasses import dataclass, fields
from typing import Any, Callable, Optional

import pyarrow as pa
import pyarrow.compute as pc

from .. import bulk

from . import pacing
from .masking import mask_in_text, mask_url
from .schema import SWAP_SCHEMA

_ORDER = [("block_number", "ascending"), ("log_index", "ascending")]
# The bulk path's own default, so that the pacing relay answers within it.
_TIMEOUT_DEFAULT = getattr(inspect.signature(bulk.stream_swaps).parameters.get("request_timeout"), "default", None)
DEFAULT_REQUEST_TIMEOUT = float(_TIMEOUT_DEFAULT) if isinstance(_TIMEOUT_DEFAULT, (int, float)) else 30.0
# Each range of blocks the bulk path reads gives at most one error item (two if
# it broke outright), and ranges do not overlap: a stream that reports more
# errors than this for a partition is not going to end, so reading stops.
_ERRORS_PER_BLOCK = 2
_ERRORS_SLACK = 8
_STREAM_ERROR = "Error in stream: "


class SourceError(Exception):
    """The partition could not be fetched completely; the message says why,
    with endpoint URLs masked."""


@dataclass(frozen=True)
class SourceSettings:
    rpc_urls: tuple[str, ...]
    protocols: tuple[str, ...]
    pools: tuple[str, ...]  # empty: every pool
    timestamps: bool
    usd: bool
    # Further keyword arguments of quorvane.bulk.stream_swaps (max_concurrency,
    # initial_blocks, ...), as (name, value) pairs so that settings stay hashable.
    tuning: tuple[tuple[str, Any], ...] = ()
    # The chain decided once for the whole job: every partition's run leaves out
    # endpoints of another chain instead of deciding again on its own.
    chain_id: Optional[int] = None

    def __repr__(self) -> str:
        # Dask shows task arguments in its logs and dashboard.
        shown = {f.name: getattr(self, f.name) for f in fields(self)}
        shown["rpc_urls"] = tuple(mask_url(u) for u in self.rpc_urls)
        return f"SourceSettings({', '.join(f'{name}={value!r}' for name, value in shown.items())})"

    @property
    def request_timeout(self) -> float:
        return float(dict(self.tuning).get("request_timeout", DEFAULT_REQUEST_TIMEOUT))


async def fetch_partition(
    settings: SourceSettings,
    first: int,
    last: int,
    on_batch: Callable[[pa.RecordBatch], None],
    max_requests_per_second: Optional[float] = None,
) -> None:
    """Hands every swap of blocks first..last to on_batch, sending at most
    max_requests_per_second calls per second to each endpoint from this process
    (None: unpaced). Raises SourceError when any part of the range failed: the
    run reports a failed range as an error and goes on, so a partition with one
    is incomplete; the error names every failed range, not only the first."""
    urls: tuple[str, ...] = settings.rpc_urls
    aliases: tuple[tuple[str, str], ...] = ()

    def masked(text: str) -> str:
        return mask_in_text(text, settings.rpc_urls, aliases)

    if max_requests_per_second is not None:
        try:
            relay = pacing.paced(settings.rpc_urls, max_requests_per_second, settings.request_timeout)
        except OSError as error:
            raise SourceError(masked(f"cannot pace requests: {error}")) from None
        urls, aliases = relay.urls, relay.aliases
    try:
        # Starting asks each endpoint for its chain id and blocks while it waits:
        # off the event loop, so progress and other partitions go on meanwhile.
        stream = await asyncio.to_thread(
            bulk.stream_swaps,
            list(urls),
            first,
            last,
            list(settings.protocols),
            pools=list(settings.pools) or None,
            enrich_timestamps=settings.timestamps,
            enrich_usd=settings.usd,
            chain_id=settings.chain_id,
            **dict(settings.tuning),
        )
    except (RuntimeError, ValueError, TypeError) as error:
        raise SourceError(masked(str(error))) from None
    errors: list[str] = []
    most_errors = _ERRORS_PER_BLOCK * (last - first + 1) + _ERRORS_SLACK
    try:
        while True:
            try:
                batch = await stream.__anext__()
            except StopAsyncIteration:
                break
            except RuntimeError as error:
                text = str(error)
                if not text.startswith(_STREAM_ERROR):
                    # Not an error item: the stream itself broke.
                    errors.append(f"the stream failed: {text}")
                    break
                # An error item: that range failed, the rest goes on.
                errors.append(text)
                if len(errors) >= most_errors:
                    errors.append(f"stopped reading after {len(errors)} errors for {last - first + 1} blocks")
                    break
                continue
            except ValueError as error:
                # A batch pyarrow refused (ArrowInvalid): the partition fails.
                errors.append(f"unreadable batch: {error}")
                break
            on_batch(batch)
    finally:
        await stream.close()
    if errors:
        raise SourceError(masked("; ".join(errors)))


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
    settings: SourceSettings,
    first: int,
    last: int,
    on_batch: Optional[Callable[[pa.RecordBatch], None]] = None,
    max_requests_per_second: Optional[float] = None,
) -> pa.Table:
    """fetch_partition for callers without an event loop (Dask tasks)."""
    batches: list[pa.RecordBatch] = []

    def take(batch: pa.RecordBatch) -> None:
        batches.append(batch)
        if on_batch is not None:
            on_batch(batch)

    asyncio.run(fetch_partition(settings, first, last, take, max_requests_per_second))
    return partition_table(batches, first, last)
