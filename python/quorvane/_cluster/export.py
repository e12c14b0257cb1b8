"""`quorvane export --scheduler/--workers`: the same run as on one machine
(directory, manifest, resume rule, progress and summary), with the partitions
fetched by Dask workers. Workers only fetch; this process alone writes part
files and the manifest, each partition once, whichever attempt finished it."""

from __future__ import annotations

import asyncio
import logging
import time
import uuid
from typing import Optional

import pyarrow as pa
import pyarrow.compute as pc

from .._cli.errors import CommandError
from .._dataset.masking import mask_url
from .._dataset.partitions import Partition
from .._dataset.tasks import PartitionFailed, PartitionJob, fetch_table
from .._export.runner import ExportRun

_CONNECT_TIMEOUT = 10  # seconds to reach a scheduler
_PROGRESS_INTERVAL = 0.5  # seconds between a worker's progress events per partition
_CLOSE_TIMEOUT = 10  # seconds for closing the client and cancelling, also with the scheduler gone


def export_partition(job: PartitionJob, topic: str) -> pa.Table:
    """Runs on a worker: the partition's rows, with progress events on `topic`
    (blocks seen so far, swaps received since the last event) for the bar."""
    from distributed import get_worker

    try:
        worker = get_worker()
    except ValueError:
        worker = None
    state = {"sent": 0.0, "swaps": 0, "seen": 0}

    def on_batch(batch: pa.RecordBatch) -> None:
        state["swaps"] += batch.num_rows
        if batch.num_rows:
            highest = pc.max(batch.column("block_number")).as_py()
            state["seen"] = max(state["seen"], min(highest, job.last) - job.first + 1)
        now = time.monotonic()
        if worker is not None and now - state["sent"] >= _PROGRESS_INTERVAL:
            worker.log_event(topic, {"first": job.first, "last": job.last, "seen": state["seen"],
                                     "swaps": state["swaps"]})
            state["sent"], state["swaps"] = now, 0

    return fetch_table(job, on_batch)


class ClusterExportRun(ExportRun):
    async def _connect_cluster(self):
        try:
            from distributed import Client, LocalCluster
        except ImportError:
            raise CommandError("--scheduler and --workers need Dask: pip install quorvane[dask]") from None
        o = self.options
        if o.scheduler is not None:
            try:
                client = await Client(o.scheduler, asynchronous=True, timeout=_CONNECT_TIMEOUT)
            except (OSError, asyncio.TimeoutError, ValueError, TypeError) as error:
                raise CommandError(
                    self._masked(f"cannot reach the Dask scheduler at {mask_url(o.scheduler)}: {error}")
                ) from None
            return None, client
        cluster = await LocalCluster(
            n_workers=o.workers, threads_per_worker=o.jobs, processes=True, asynchronous=True,
            dashboard_address=None, silence_logs=logging.CRITICAL,
        )
        try:
            client = await Client(cluster, asynchronous=True)
        except BaseException:
            await cluster.close()
            raise
        return cluster, client

    async def _fetch_all(self, todo: list[Partition]) -> None:
        if not todo:
            return
        from distributed import as_completed

        o = self.options
        cluster, client = await self._connect_cluster()
        counters = self.counters
        topic = f"quorvane-export-{uuid.uuid4().hex}"
        by_range = {(p.first, p.last): p for p in todo}
        reported: dict[Partition, int] = {}

        def on_progress(event) -> None:
            _, message = event
            part = by_range.get((message.get("first"), message.get("last")))
            if part is None or part not in counters.running:
                return
            counters.running[part] = max(counters.running[part], int(message.get("seen", 0)))
            swaps = int(message.get("swaps", 0))
            counters.swaps += swaps
            reported[part] = reported.get(part, 0) + swaps
            self.reporter.update()

        async def heartbeat() -> None:
            # Keeps rates and ETA moving between workers' events.
            while True:
                await asyncio.sleep(1.0)
                self.reporter.update()

        futures = {}
        where = self._masked(o.scheduler) if cluster is None else "the local cluster"
        beat = asyncio.ensure_future(heartbeat())
        try:
            workers = await self._worker_count(client)
            waiting = f"; waiting up to {o.worker_timeout:g} s for one" if not workers else ""
            self.reporter.note(f"fetching on {where} ({workers} worker(s) now{waiting})")
            client.subscribe_topic(topic, on_progress)
            # Each worker paces itself at its share of the cap; this process sends nothing.
            source = self._settings(o.rpc_urls)
            for part in todo:
                job = PartitionJob(source, part.first, part.last, o.max_requests_per_second)
                future = client.submit(export_partition, job, topic, key=f"quorvane-swaps-{part.first}-{part.last}-"
                                       f"{topic[-8:]}", retries=o.retries, pure=False)
                futures[future] = part
                counters.running[part] = 0
            self.reporter.update()

            async def collect() -> None:
                async for future in as_completed(list(futures)):
                    part = futures.pop(future)
                    await self._finish(part, await _outcome(future), reported.pop(part, 0))
                    future.release()

            # Submitted work waits for workers as long as it takes: a cluster
            # without any for --worker-timeout seconds ends the run instead.
            collecting = asyncio.ensure_future(collect())
            watching = asyncio.ensure_future(self._without_workers(client))
            try:
                await asyncio.wait({collecting, watching}, return_when=asyncio.FIRST_COMPLETED)
            finally:
                for task in (collecting, watching):
                    task.cancel()
                await asyncio.gather(collecting, watching, return_exceptions=True)
            if collecting.done() and not collecting.cancelled():
                collecting.result()  # every partition finished, or the error that stopped the run
            else:
                raise CommandError(
                    f"no Dask worker on {where} for {o.worker_timeout:g} s (--worker-timeout); {len(futures)} "
                    "partition(s) not fetched: run the same command again once workers are there"
                )
        finally:
            beat.cancel()
            if futures:
                await _bounded(client.cancel(list(futures), force=True))
            for part in list(futures.values()):
                counters.running.pop(part, None)
            try:
                client.unsubscribe_topic(topic)
            except Exception:  # the client may already be closing
                pass
            await _bounded(client.close())
            if cluster is not None:
                await cluster.close()

    async def _worker_count(self, client) -> int:
        """Workers the scheduler knows now; 0 when it does not answer."""
        try:
            return len(await asyncio.wait_for(client.nthreads(), self.options.worker_timeout))
        except (OSError, asyncio.TimeoutError):
            return 0

    async def _without_workers(self, client) -> None:
        """Returns once the cluster has had no worker for --worker-timeout seconds."""
        limit = self.options.worker_timeout
        alone_since: Optional[float] = None
        while True:
            if await self._worker_count(client):
                alone_since = None
            else:
                now = time.monotonic()
                alone_since = now if alone_since is None else alone_since
                if now - alone_since >= limit:
                    return
            await asyncio.sleep(min(1.0, limit / 4))

    async def _finish(self, part: Partition, outcome, reported_swaps: int) -> None:
        self.counters.running.pop(part, None)
        if isinstance(outcome, pa.Table):
            # Progress events count what arrived; the finished table is what counts.
            self.counters.swaps += outcome.num_rows - reported_swaps
            await self._stamp_and_write(part, outcome)
        else:
            self._fail(part, self._masked(outcome))
        self.reporter.update()


async def _bounded(step) -> None:
    try:
        await asyncio.wait_for(step, _CLOSE_TIMEOUT)
    except Exception:  # closing down; what went wrong was said already
        pass


async def _outcome(future) -> "pa.Table | str":
    """The finished table, or why the partition failed after its retries."""
    if future.status == "error":
        error: Optional[BaseException] = await future.exception()
        if isinstance(error, PartitionFailed):
            return error.reason
        return f"{type(error).__name__}: {error}"
    if future.status == "cancelled":
        return "cancelled by the cluster"
    return await future
