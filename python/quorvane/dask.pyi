"""Uniswap V2/V3 swaps of a block range as a Dask DataFrame."""

from typing import Optional, Sequence, Union

import dask.dataframe
import pyarrow

SWAP_SCHEMA: pyarrow.Schema

class PartitionFailed(Exception):
    first: int
    last: int
    reason: str
    def __init__(self, first: int, last: int, reason: str) -> None: ...

def partitions(from_block: int, to_block: int, partition_blocks: int = 10_000) -> list[tuple[int, int]]: ...
def read_swaps(
    rpc_urls: Union[str, Sequence[str]],
    from_block: int,
    to_block: int,
    *,
    partition_blocks: int = 10_000,
    protocols: Union[str, Sequence[str], None] = None,
    pools: Union[str, Sequence[str], None] = None,
    enrich_timestamps: bool = True,
    enrich_usd: bool = True,
    max_requests_per_second: Optional[float] = None,
    max_concurrency: int = ...,
    target_logs: int = ...,
    initial_blocks: int = ...,
    max_blocks: int = ...,
    ranges_ahead: int = ...,
    request_timeout: float = ...,
    routers: Optional[Sequence[str]] = ...,
) -> dask.dataframe.DataFrame: ...
