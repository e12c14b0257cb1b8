from typing import Any, Optional, Sequence, Union

import pyarrow as pa

__all__ = ["BulkSwapStream", "stream_swaps", "read_swaps"]

DEFAULT_PROTOCOLS: tuple[str, str]

class BulkSwapStream:
    """Async iterator of pyarrow.RecordBatch in ascending (block, log index) order."""

    def __aiter__(self) -> "BulkSwapStream": ...
    async def __anext__(self) -> pa.RecordBatch: ...
    async def close(self) -> None:
        """Stops the run; batches not read yet are dropped."""
    def stats(self) -> dict[str, Any]:
        """http_requests, logs, rows, batches, ranges, splits, errors, overloads, known_limit, done."""

def stream_swaps(
    rpc_urls: Union[str, Sequence[str]],
    from_block: int,
    to_block: Optional[int],
    protocols: Union[str, Sequence[str]] = ...,
    *,
    pools: Optional[Sequence[str]] = None,
    enrich_timestamps: bool = True,
    enrich_usd: bool = True,
    routers: Optional[Sequence[str]] = None,
    max_concurrency: int = 16,
    target_logs: int = 5000,
    confirmations: int = 0,
    initial_blocks: int = 100,
    max_blocks: int = 100000,
    ranges_ahead: int = 8,
    request_timeout: float = 30.0,
) -> BulkSwapStream:
    """Swaps of blocks from_block..to_block (None: the head less confirmations) as an
    async iterator of 28-column Arrow batches; endpoints on one chain share the work."""

def read_swaps(
    rpc_urls: Union[str, Sequence[str]],
    from_block: int,
    to_block: Optional[int],
    protocols: Union[str, Sequence[str]] = ...,
    *,
    pools: Optional[Sequence[str]] = None,
    enrich_timestamps: bool = True,
    enrich_usd: bool = True,
    routers: Optional[Sequence[str]] = None,
    max_concurrency: int = 16,
    target_logs: int = 5000,
    confirmations: int = 0,
    initial_blocks: int = 100,
    max_blocks: int = 100000,
    ranges_ahead: int = 8,
    request_timeout: float = 30.0,
) -> pa.Table:
    """stream_swaps read to the end into one pyarrow.Table; RuntimeError if any part failed."""
