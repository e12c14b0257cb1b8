"""What a Dask worker runs for one partition, for quorvane.dask and the
export's cluster loop alike: fetch its rows, paced when a cluster-wide rate
cap is set, and fail with the range in the error so that a partition that
still fails after Dask's retries is reported by its blocks."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Optional

import pyarrow as pa

from . import pacing
from .masking import mask_in_text
from .source import SourceError, SourceSettings, read_partition


class PartitionFailed(Exception):
    """The swaps of blocks first..last could not all be fetched."""

    def __init__(self, first: int, last: int, reason: str) -> None:
        super().__init__(first, last, reason)
        self.first = first
        self.last = last
        self.reason = reason

    def __str__(self) -> str:
        return f"blocks {self.first}..{self.last}: {self.reason}"


@dataclass(frozen=True)
class PartitionJob:
    settings: SourceSettings
    first: int
    last: int
    # Calls per second per endpoint over the whole cluster; None: unpaced.
    max_requests_per_second: Optional[float] = None


def fetch_table(job: PartitionJob, on_batch: Optional[Callable[[pa.RecordBatch], None]] = None) -> pa.Table:
    """The partition's rows in (block, log index) order, or PartitionFailed
    (its reason with endpoint URLs masked, as SourceError has them)."""
    rate = job.max_requests_per_second
    try:
        if rate is not None:
            rate = pacing.worker_share(rate)
        return read_partition(job.settings, job.first, job.last, on_batch, rate)
    except SourceError as error:
        raise PartitionFailed(job.first, job.last, str(error)) from None
    except OSError as error:
        reason = mask_in_text(f"{type(error).__name__}: {error}", job.settings.rpc_urls)
        raise PartitionFailed(job.first, job.last, reason) from None
