"""Whether what a dataset holds is still on the chain.

A partition records the hashes of its first and last block as they were when
it was read. A block's hash commits to every block before it, so the newest
partition whose last block still has its hash vouches for all older ones: the
check walks back from the newest and stops there."""

from __future__ import annotations

from typing import Awaitable, Callable, Optional, Sequence, Union

import pyarrow as pa
import pyarrow.compute as pc

from .._dataset.partitions import Partition
from .manifest import Manifest

Header = Optional[tuple[int, str, str]]  # (number, hash, parent hash); None: no such block
ReadHeaders = Callable[[Sequence[int]], Awaitable[list[Header]]]

_STEP = 8  # partitions checked per request
CHAIN_CHANGED = "the chain changed while blocks"


async def stale_partitions(manifest: Manifest, read_headers: ReadHeaders) -> list[Partition]:
    """The complete partitions, newest first, whose last block is no longer the
    one they were read from. Partitions written without hashes are passed over."""
    hashed = sorted((p for p, done in manifest.done.items() if done.last_hash), reverse=True)
    stale: list[Partition] = []
    for start in range(0, len(hashed), _STEP):
        group = hashed[start : start + _STEP]
        headers = await read_headers([p.last for p in group])
        for part, header in zip(group, headers):
            if header is not None and header[1] == manifest.done[part].last_hash:
                return stale
            stale.append(part)
    return stale


async def stamp(part: Partition, rows: Union[pa.Table, Sequence[pa.RecordBatch]], read_headers: ReadHeaders):
    """(first hash, last hash) of part's blocks now, or a message saying why
    they cannot stand for its rows: rows of those blocks read from another
    block than the chain has now were read before a reorganisation."""
    try:
        first, last = await read_headers([part.first, part.last])
    except RuntimeError as error:
        return f"cannot read the hashes of blocks {part.first} and {part.last}: {error}"
    for number, header in ((part.first, first), (part.last, last)):
        if header is None:
            return f"block {number} is not on the chain the endpoints serve now"
    table = rows if isinstance(rows, pa.Table) else pa.Table.from_batches(list(rows)) if rows else None
    if table is not None and table.num_rows:
        for number, header in ((part.first, first), (part.last, last)):
            at = table.filter(pc.equal(table["block_number"], number))["block_hash"]
            seen = {h for h in at.to_pylist() if h is not None}
            if seen and seen != {header[1]}:
                return f"{CHAIN_CHANGED} {part.label()} were read (block {number})"
    return first[1], last[1]
