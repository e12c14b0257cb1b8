"""What an export run was asked for, checked, and the part of it that defines
the dataset (what must match for a run to resume an existing directory)."""

from __future__ import annotations

import argparse
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Union

from .._cli.errors import UsageError
from .._dataset import factories as chosen_factories

PROTOCOLS = ("uniswap_v2", "uniswap_v3", "uniswap_v4")
FORMATS = ("parquet", "csv", "jsonl")
LATEST = "latest"

_ADDRESS = re.compile(r"0x[0-9a-fA-F]{40}")

# Chain ids of local development chains, where nothing reorganises.
_LOCAL_CHAINS = {1337, 31337}
REORG_CONFIRMATIONS = 12


@dataclass(frozen=True)
class ExportOptions:
    rpc_urls: tuple[str, ...]
    from_block: int
    to_block: Union[int, str]  # a number or LATEST
    protocols: tuple[str, ...]
    pools: tuple[str, ...]  # lower-case, sorted; empty means every pool
    timestamps: bool
    usd: bool
    out: Path
    format: str
    partition_blocks: int
    confirmations: Optional[int]
    chain_id: Optional[int]
    overwrite: bool
    chunk_blocks: int
    concurrency: int
    jobs: int
    # How blocks are read (quorvane.bulk.stream_swaps' block_reads).
    block_reads: str = "auto"
    # JSON-RPC calls per second per endpoint, all workers together; None: unpaced.
    max_requests_per_second: Optional[float] = None
    # On a Dask cluster: a scheduler to connect to, or a local one of this many
    # worker processes, and how often a failed partition is tried again.
    scheduler: Optional[str] = None
    workers: Optional[int] = None
    retries: int = 2
    # Seconds a cluster may go without any worker before the run gives up.
    worker_timeout: float = 60.0
    # After the backfill, keep the dataset up to date as the head moves.
    follow: bool = False
    poll_interval: float = 2.0
    # Serve Prometheus metrics on this port of 127.0.0.1 while the run goes.
    metrics_port: Optional[int] = None
    # Only pools these factories created: addresses (lower case) and "uniswap",
    # sorted; None keeps every emitter.
    factories: Optional[tuple[str, ...]] = None

    @property
    def on_cluster(self) -> bool:
        return self.scheduler is not None or self.workers is not None

    def definition(self, chain_id: int) -> dict:
        """The settings that decide what the dataset holds and how it is cut;
        endpoints, confirmations and tuning may change between runs."""
        return {
            "chain_id": chain_id,
            "from_block": self.from_block,
            "to_block": self.to_block,
            "protocols": list(self.protocols),
            "pools": list(self.pools),
            "timestamps": self.timestamps,
            "usd": self.usd,
            "format": self.format,
            "partition_blocks": self.partition_blocks,
            "factories": None if self.factories is None else list(self.factories),
        }

    def confirmations_for(self, chain_id: int) -> int:
        if self.confirmations is not None:
            return self.confirmations
        return 0 if chain_id in _LOCAL_CHAINS else REORG_CONFIRMATIONS


def block_number(text: str) -> int:
    """argparse type: a non-negative block number ("19000000" or "19_000_000")."""
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a block number: {text}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a block number: {text}")
    return value


def block_or_latest(text: str) -> Union[int, str]:
    return LATEST if text == LATEST else block_number(text)


def positive(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def rate(text: str) -> float:
    """argparse type: calls per second, above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be above 0: {text}")
    return value


def seconds(text: str) -> float:
    """argparse type: a duration in seconds, above 0 and finite."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0: {text}")
    return value


def non_negative(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def from_arguments(args) -> ExportOptions:
    """Checks what argparse cannot check alone; raises UsageError."""
    if isinstance(args.to_block, int) and args.from_block > args.to_block:
        raise UsageError(f"--from-block {args.from_block} is after --to-block {args.to_block}")
    if args.follow and args.to_block != LATEST:
        raise UsageError("--follow keeps a dataset up to the head: give --to-block latest")
    if args.follow and (args.scheduler is not None or args.workers is not None):
        raise UsageError("--follow runs on this machine: leave out --scheduler and --workers")
    if args.metrics_port is not None and not 0 < args.metrics_port < 65536:
        raise UsageError(f"--metrics-port {args.metrics_port} is not a port (1 to 65535)")
    pools = set()
    for pool in args.pool or []:
        if not _ADDRESS.fullmatch(pool):
            raise UsageError(f"--pool {pool} is not an address (0x and 40 hexadecimal digits)")
        pools.add(pool.lower())
    protocols = tuple(sorted(set(args.protocol or PROTOCOLS)))
    try:
        factories = chosen_factories.normalize(args.factory, "--factory")
    except ValueError as error:
        raise UsageError(str(error)) from None
    return ExportOptions(
        rpc_urls=tuple(dict.fromkeys(args.rpc)),
        from_block=args.from_block,
        to_block=args.to_block,
        protocols=protocols,
        pools=tuple(sorted(pools)),
        timestamps=not args.no_timestamps,
        usd=not args.no_usd,
        out=Path(args.out),
        format=args.format,
        partition_blocks=args.partition_blocks,
        confirmations=args.confirmations,
        chain_id=args.chain_id,
        overwrite=args.overwrite,
        chunk_blocks=args.chunk_blocks,
        concurrency=args.concurrency,
        jobs=args.jobs,
        block_reads=args.block_reads,
        max_requests_per_second=args.max_requests_per_second,
        scheduler=args.scheduler,
        workers=args.workers,
        retries=args.retries,
        worker_timeout=args.worker_timeout,
        follow=args.follow,
        poll_interval=args.poll_interval,
        metrics_port=args.metrics_port,
        factories=factories,
    )
