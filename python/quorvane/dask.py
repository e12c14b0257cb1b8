"""Uniswap V2/V3 swaps of a block range as a Dask DataFrame: one partition per
aligned block range, fetched by whichever worker runs it.

Needs the optional dependencies: ``pip install quorvane[dask]``."""

from __future__ import annotations

import re
from typing import Any, Optional, Sequence, Union

import dask.dataframe as dd
import pandas as pd
import pyarrow as pa

from . import bulk
from ._dataset import factories as _factories
from ._dataset.masking import mask_in_text
from ._dataset.partitions import Partition, plan
from ._dataset.schema import SWAP_SCHEMA
from ._dataset.source import SourceSettings
from ._dataset.tasks import PartitionFailed, PartitionJob, fetch_table

__all__ = ["read_swaps", "partitions", "PartitionFailed", "SWAP_SCHEMA"]

PROTOCOLS = ("uniswap_v2", "uniswap_v3", "uniswap_v4")
_ADDRESS = re.compile(r"0x[0-9a-fA-F]{40}")


def _frame(table: pa.Table) -> pd.DataFrame:
    # Arrow-backed columns keep the columns' exact types (uint64, uint8, ...)
    # and their nulls, which NumPy dtypes would turn into floats.
    return table.to_pandas(types_mapper=pd.ArrowDtype)


def _load(job: PartitionJob) -> pd.DataFrame:
    return _frame(fetch_table(job))


def _protocols(protocols: Union[str, Sequence[str], None]) -> tuple[str, ...]:
    if protocols is None:
        return PROTOCOLS
    chosen = (protocols,) if isinstance(protocols, str) else tuple(protocols)
    if not chosen:
        raise ValueError("protocols must name at least one of " + ", ".join(PROTOCOLS))
    for name in chosen:
        if name not in PROTOCOLS:
            raise ValueError(f"unknown protocol {name!r}; known: {', '.join(PROTOCOLS)}")
    return tuple(sorted(set(chosen)))


def _pools(pools: Union[str, Sequence[str], None], what: str = "pool") -> tuple[str, ...]:
    if pools is None:
        return ()
    chosen = (pools,) if isinstance(pools, str) else tuple(pools)
    for pool in chosen:
        if not isinstance(pool, str) or not _ADDRESS.fullmatch(pool):
            raise ValueError(f"{what} {pool!r} is not an address (0x and 40 hexadecimal digits)")
    return tuple(sorted({p.lower() for p in chosen}))


# quorvane.bulk.stream_swaps options a partition's run may be given.
_COUNTS = ("max_concurrency", "target_logs", "initial_blocks", "max_blocks", "ranges_ahead")


def _bulk_options(options: dict[str, Any]) -> tuple[tuple[str, Any], ...]:
    # Checked here, so that a mistake fails at once rather than on every worker.
    chosen = []
    for name, value in sorted(options.items()):
        if name in _COUNTS:
            chosen.append((name, _positive(name, value)))
        elif name == "request_timeout":
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
                raise ValueError(f"request_timeout must be a number of seconds above 0, not {value!r}")
            chosen.append((name, float(value)))
        elif name == "block_reads":
            if value not in ("auto", "whole", "by_hash", "receipts"):
                raise ValueError(f"block_reads must be one of auto, whole, by_hash, receipts, not {value!r}")
            chosen.append((name, value))
        elif name == "routers":
            routers = None if value is None else _pools(value, "router")
            chosen.append((name, None if routers is None else list(routers)))
        else:
            raise TypeError(f"read_swaps() got an unexpected keyword argument {name!r}")
    return tuple(chosen)


def _positive(name: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a whole number of at least 1, not {value!r}")
    return value


def partitions(from_block: int, to_block: int, partition_blocks: int = 10_000) -> list[tuple[int, int]]:
    """The (first, last) block ranges of read_swaps' partitions, in order:
    aligned to multiples of partition_blocks, the outer two clipped."""
    return [(p.first, p.last) for p in plan(from_block, to_block, partition_blocks)]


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
    factories: Union[str, Sequence[str], None] = None,
    **bulk_options: Any,
) -> dd.DataFrame:
    """Every swap of blocks from_block..to_block (both included) as a Dask
    DataFrame of the swap columns (the streams' 28, then block_hash,
    pool_factory, pool_id, hooks and fee, the last three for Uniswap V4 rows)
    with Arrow-backed types. protocols: any of PROTOCOLS (all three when None).

    Partition i holds the swaps of partitions(from_block, to_block,
    partition_blocks)[i], in (block_number, log_index) order. Nothing is
    fetched until the frame is computed (but for the endpoints' chain id and
    head, asked here once so that every partition reads the same chain); each
    partition is then fetched by the worker that runs it, through quorvane.bulk
    (one run per partition).

    enrich_timestamps and enrich_usd fill block_timestamp, and value_usd with
    value_usd_method, as in quorvane.bulk.stream_swaps.

    bulk_options are passed on to quorvane.bulk.stream_swaps: max_concurrency,
    target_logs, initial_blocks, max_blocks, ranges_ahead, request_timeout,
    block_reads and routers (addresses; only swaps of transactions sent to
    one of them).

    factories keeps only the swaps of pools these factories created, as in
    quorvane.bulk.stream_swaps: None (every emitter), "uniswap" (the chain
    preset's canonical Uniswap factories; a ValueError here on a chain whose
    preset has none) or a list of factory addresses.

    max_requests_per_second caps the JSON-RPC calls per second sent to each
    endpoint by the whole cluster: every worker process paces itself at its
    share (the cap divided by the number of workers when each partition starts).

    A partition that cannot be fetched completely raises PartitionFailed
    naming its blocks; Dask retries it when computed with retries, e.g.
    ``client.compute(ddf, retries=2)``. A worker lost mid-run has its
    partitions fetched again elsewhere, so the result stays complete and exact.
    """
    urls = (rpc_urls,) if isinstance(rpc_urls, str) else tuple(dict.fromkeys(rpc_urls))
    if not urls:
        raise ValueError("rpc_urls must name at least one endpoint")
    for name, block in (("from_block", from_block), ("to_block", to_block)):
        if isinstance(block, bool) or not isinstance(block, int) or block < 0:
            raise ValueError(f"{name} must be a block number, not {block!r}")
    if from_block > to_block:
        raise ValueError(f"from_block {from_block} is after to_block {to_block}")
    if max_requests_per_second is not None and not max_requests_per_second > 0:
        raise ValueError(f"max_requests_per_second must be above 0, not {max_requests_per_second!r}")
    chosen_protocols, chosen_pools, tuning = _protocols(protocols), _pools(pools), _bulk_options(bulk_options)
    chosen_factories = _factories.normalize(factories)
    parts: list[Partition] = plan(from_block, to_block, _positive("partition_blocks", partition_blocks))
    # The chain is decided here, once for every partition: a partition's run then
    # leaves out endpoints of another chain rather than deciding on its own.
    try:
        chain_id, _ = bulk.chain(urls, dict(tuning).get("request_timeout", 30.0))
    except RuntimeError as error:
        # An endpoint may echo its key in its error: masked like a partition's failure.
        raise RuntimeError(mask_in_text(str(error), urls)) from None
    refused = _factories.unavailable(chosen_factories, chain_id)
    if refused is not None:
        raise ValueError(refused)
    if chosen_factories is not None:
        tuning = tuning + (("factories", chosen_factories),)
    settings = SourceSettings(
        rpc_urls=urls,
        protocols=chosen_protocols,
        pools=chosen_pools,
        timestamps=bool(enrich_timestamps),
        usd=bool(enrich_usd),
        tuning=tuning,
        chain_id=chain_id,
    )
    jobs = [PartitionJob(settings, p.first, p.last, max_requests_per_second) for p in parts]
    return dd.from_map(
        _load, jobs, meta=_frame(SWAP_SCHEMA.empty_table()), label="quorvane-swaps", enforce_metadata=False
    )
