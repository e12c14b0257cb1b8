"""One export run: connect, settle the block range, reconcile the directory
with its manifest, then fetch and write the missing partitions."""

from __future__ import annotations

import asyncio
from collections import deque
from dataclasses import dataclass
from typing import Optional

import pyarrow as pa
import pyarrow.compute as pc

from .. import bulk

from .._cli.errors import CommandError, one_line
from .._dataset import pacing
from .._dataset.factories import unavailable
from .._dataset.masking import mask_in_text, mask_url
from .._dataset.partitions import Partition, is_complete, plan
from .._dataset.source import SourceError, SourceSettings, fetch_partition, partition_table
from .atomic import write_atomically
from .canonical import CHAIN_CHANGED, Header, stale_partitions, stamp

_READS_PER_PARTITION = 3  # a partition read across a reorganisation is read again
from .directory import OutputDirectory
from .manifest import MANIFEST_NAME, Manifest, UnreadableManifest
from .options import LATEST, ExportOptions
from .progress import Counters, Reporter
from .writers import write_part


@dataclass
class Span:
    first: int
    last: int
    head: int
    confirmations: int


class ExportRun:
    def __init__(self, options: ExportOptions, counters: Counters, reporter: Reporter) -> None:
        self.options = options
        self.counters = counters
        self.reporter = reporter
        self.directory = OutputDirectory(options.out)
        self.manifest: Manifest | None = None
        self.failures: list[tuple[Partition, str]] = []
        self.span: Span | None = None
        self._relay: pacing.PacedEndpoints | None = None
        self.chain_id: int | None = None
        # While following: the stream's counters (for metrics and progress).
        self.follow_stats = None

    def _masked(self, text: str) -> str:
        aliases = self._relay.aliases if self._relay is not None else ()
        return one_line(mask_in_text(str(text), self.options.rpc_urls, aliases))

    # ---------------------------------------------------------------- setup

    async def _connect(self) -> tuple[int, int]:
        # The chain is decided here, once, by the endpoints' majority; every
        # partition then reads that chain only. The head is the highest an
        # endpoint on it has: a lagging one must not cut the range short.
        urls = list(self.options.rpc_urls)
        try:
            chain_id, head = await asyncio.to_thread(bulk.chain, urls)
        except (RuntimeError, ValueError) as error:
            shown = ", ".join(mask_url(u) for u in urls)
            raise CommandError(f"no endpoint answered ({shown}): {self._masked(error)}") from None
        self.chain_id = chain_id
        return chain_id, head

    def _settle_span(self, chain_id: int, head: int) -> Span:
        o = self.options
        if o.chain_id is not None and o.chain_id != chain_id:
            raise CommandError(f"the endpoints serve chain id {chain_id}, not the --chain-id {o.chain_id} asked for")
        refused = unavailable(o.factories, chain_id)
        if refused is not None:
            raise CommandError(f"--factory: {refused}")
        confirmations = o.confirmations_for(chain_id)
        if o.to_block == LATEST:
            last = head - confirmations
            if o.follow:
                last = max(last, o.from_block - 1)  # nothing final yet: it comes as the head moves
            if o.from_block > last:
                raise CommandError(
                    f"nothing to export yet: --from-block {o.from_block} is past block {last} "
                    f"(head {head} less {confirmations} confirmations)"
                )
        else:
            last = o.to_block
            if last > head:
                raise CommandError(f"--to-block {last} is past the chain head {head}")
        return Span(o.from_block, last, head, confirmations)

    def _reconcile(self, definition: dict) -> Manifest:
        directory = self.directory
        directory.refuse_directories()
        try:
            existing = Manifest.load(directory.path)
        except UnreadableManifest as error:
            # --overwrite replaces what this command wrote, also under a broken
            # manifest; a lone file of that name may be someone else's.
            if not self.options.overwrite:
                raise
            if not directory.export_file_names():
                raise CommandError(
                    f"{directory.path / MANIFEST_NAME} is not a manifest this command can read ({error.reason}) and "
                    f"no part file is beside it; remove it yourself if it is an export's, or use another --out "
                    f"directory"
                ) from None
            existing = None
        if self.options.overwrite:
            directory.remove_dataset()
            manifest = Manifest(definition)
        elif existing is None:
            # Without a manifest nothing says these files are an earlier run's
            # own; they are neither removed nor written over.
            strays = directory.export_file_names()
            if strays:
                more = f" and {len(strays) - 1} more" if len(strays) > 1 else ""
                raise CommandError(
                    f"{directory.path} holds files named as an export's ({strays[0]}{more}) but no {MANIFEST_NAME}; "
                    "use --overwrite to replace them, or another --out directory"
                )
            manifest = Manifest(definition)
        else:
            differences = existing.differences(definition)
            if differences:
                raise CommandError(
                    f"{directory.path} holds an export made with other settings "
                    f"({'; '.join(differences)}); use --overwrite to start over, or another --out directory"
                )
            manifest = existing
            removed = directory.remove_leftovers(manifest.files())
            if removed:
                self.reporter.note(f"removed {len(removed)} unfinished file(s) of an interrupted run")
            # A listed file that is gone is fetched again.
            for part, done in list(manifest.done.items()):
                if not (directory.path / done.file).is_file():
                    del manifest.done[part]
        manifest.save(directory.path)
        return manifest

    # ---------------------------------------------------------------- fetching

    def _source(self) -> SourceSettings:
        o = self.options
        source = self._settings(o.rpc_urls)
        if o.max_requests_per_second is not None:
            # Started here so that a relay that cannot start stops the run at
            # once; each partition's fetch then finds it running.
            try:
                self._relay = pacing.paced(source.rpc_urls, o.max_requests_per_second, source.request_timeout)
            except OSError as error:
                raise CommandError(self._masked(f"cannot pace requests: {error}")) from None
        return source

    def _settings(self, urls: tuple[str, ...]) -> SourceSettings:
        o = self.options
        tuning = (("initial_blocks", o.chunk_blocks), ("max_concurrency", o.concurrency), ("block_reads", o.block_reads))
        if o.factories is not None:
            tuning += (("factories", o.factories),)
        return SourceSettings(urls, o.protocols, o.pools, o.timestamps, o.usd, tuning, self.chain_id)

    async def _fetch(self, part: Partition, source: SourceSettings) -> None:
        counters = self.counters
        batches: list[pa.RecordBatch] = []
        counters.running[part] = 0

        def on_batch(batch: pa.RecordBatch) -> None:
            batches.append(batch)
            counters.swaps += batch.num_rows
            if batch.num_rows:
                highest = pc.max(batch.column("block_number")).as_py()
                counters.running[part] = max(counters.running[part], min(highest, part.last) - part.first + 1)
            self.reporter.update()

        try:
            for attempt in range(_READS_PER_PARTITION):
                batches.clear()
                try:
                    await fetch_partition(source, part.first, part.last, on_batch, self.options.max_requests_per_second)
                    table = partition_table(batches, part.first, part.last)
                except SourceError as error:
                    self._fail(part, self._masked(error))
                    return
                hashes = await stamp(part, table, self.read_headers)
                if not isinstance(hashes, str):
                    self._write(part, table, hashes)
                    return
                if not hashes.startswith(CHAIN_CHANGED) or attempt + 1 == _READS_PER_PARTITION:
                    self._fail(part, self._masked(hashes))
                    return
                # Read during a reorganisation: read again.
                counters.swaps -= table.num_rows
        finally:
            counters.running.pop(part, None)
            self.reporter.update()

    async def read_headers(self, numbers) -> list[Header]:
        """Headers of blocks on the run's chain, read straight from the endpoints."""
        return await asyncio.to_thread(
            bulk._headers, list(self.options.rpc_urls), list(numbers), self._settings(()).request_timeout, self.chain_id
        )

    async def _stamp_and_write(self, part: Partition, table: pa.Table) -> None:
        hashes = await stamp(part, table, self.read_headers)
        if isinstance(hashes, str):
            self._fail(part, self._masked(hashes))
            return
        self._write(part, table, hashes)

    async def _drop_stale(self) -> None:
        """Forgets the complete partitions no longer on the chain (their blocks
        were replaced since), so that they are fetched again."""
        assert self.manifest is not None
        try:
            stale = await stale_partitions(self.manifest, self.read_headers)
        except RuntimeError as error:
            raise CommandError(f"cannot check the dataset against the chain: {self._masked(error)}") from None
        if not stale:
            return
        files = [self.manifest.forget(part) for part in stale]
        self.manifest.save(self.directory.path)
        for name in files:
            if name:
                (self.directory.path / name).unlink(missing_ok=True)
        labels = ", ".join(p.label() for p in sorted(stale))
        self.reporter.note(f"blocks {labels} are no longer on the chain (a reorganisation): fetching them again")

    def _fail(self, part: Partition, error: str) -> None:
        assert self.manifest is not None
        self.manifest.record_failed(part, error)
        self.manifest.save(self.directory.path)
        self.failures.append((part, error))
        self.counters.failed += 1
        self.counters.finished_blocks += part.blocks
        self.reporter.note(f"blocks {part.label()} failed: {error}")

    def _write(self, part: Partition, table: pa.Table, hashes=(None, None)) -> None:
        # Synchronous from here on: a cancellation cannot fall between the part
        # file and the manifest entry that lists it.
        assert self.manifest is not None
        name = part.file_name(self.options.format)
        path = self.directory.path / name
        try:
            write_atomically(path, lambda tmp: write_part(table, tmp, self.options.format))
            replaced = self.manifest.record_done(part, name, table.num_rows, hashes)
            self.manifest.save(self.directory.path)
            for old in replaced:
                (self.directory.path / old).unlink(missing_ok=True)
        except OSError as error:
            raise CommandError(f"cannot write {path}: {error.strerror or error}") from None
        c = self.counters
        c.written += 1
        c.rows_written += table.num_rows
        c.finished_blocks += part.blocks

    # ---------------------------------------------------------------- the run

    def metrics_stats(self) -> dict:
        """What --metrics-port serves: the following stream's counters, or the
        backfill's own before it follows."""
        if self.follow_stats is not None:
            return self.follow_stats()
        c = self.counters
        head = self.span.head if self.span is not None else 0
        return {"rows": c.swaps, "head": head, "errors": c.failed}

    async def run(self) -> None:
        server = None
        if self.options.metrics_port is not None:
            from .. import metrics

            try:
                server = metrics.serve(self.metrics_stats, self.options.metrics_port)
            except ImportError as error:
                raise CommandError(str(error)) from None
            except OSError as error:
                raise CommandError(
                    f"cannot serve metrics on 127.0.0.1:{self.options.metrics_port}: {error.strerror or error}"
                ) from None
        try:
            await self._run()
        finally:
            if server is not None:
                server.shutdown()

    async def _run(self) -> None:
        o = self.options
        self.directory.open()
        try:
            chain_id, head = await self._connect()
            span = self.span = self._settle_span(chain_id, head)
        except BaseException:
            self.directory.discard_if_unused()
            raise
        self.manifest = self._reconcile(o.definition(chain_id))
        await self._drop_stale()

        parts = plan(span.first, span.last, o.partition_blocks)
        if o.follow:
            # Only whole partitions: the blocks after them go to the tail.
            parts = [p for p in parts if is_complete(p, o.partition_blocks)]
            self._drop_tail(parts[-1].last + 1 if parts else span.first)
            span.last = parts[-1].last if parts else span.first - 1
        else:
            # A following run's tail overlaps what this run writes.
            self._drop_tail(None)
        todo = [p for p in parts if self.manifest.covering(p) is None]
        c = self.counters
        c.total_blocks = span.last - span.first + 1
        c.skipped = len(parts) - len(todo)
        c.skipped_blocks = sum(p.blocks for p in parts) - sum(p.blocks for p in todo)
        already = f", {c.skipped} already there" if c.skipped else ""
        self.reporter.start(
            f"blocks {span.first}..{span.last} of chain {chain_id} (head {head}) in {len(parts)} "
            f"partition(s){already}, {o.format} files in {o.out}"
        )

        await self._fetch_all(todo)
        if o.follow:
            from .follow import Follower

            await Follower(self, span.last + 1).run()

    def _drop_tail(self, first: Optional[int]) -> None:
        """Forgets a tail and the partial partitions from block `first` on (None:
        the tail only): a following run writes them again from its own stream."""
        assert self.manifest is not None
        partial = [] if first is None else [p for p in self.manifest.done if p.first >= first]
        files = [self.manifest.forget(p) for p in partial]
        if self.manifest.tail is not None:
            files.append(self.manifest.tail.file)
            self.manifest.tail = None
        if not any(files):
            return
        self.manifest.save(self.directory.path)
        for name in files:
            if name:
                (self.directory.path / name).unlink(missing_ok=True)

    async def _fetch_all(self, todo: list[Partition]) -> None:
        """Fetches and writes the partitions in todo, --jobs at once."""
        pending = deque(todo)
        source = self._source()

        async def worker() -> None:
            while pending:
                await self._fetch(pending.popleft(), source)

        async def heartbeat() -> None:
            # Keeps rates and ETA moving while a long partition sends nothing.
            while True:
                await asyncio.sleep(1.0)
                self.reporter.update()

        workers = [asyncio.ensure_future(worker()) for _ in range(min(self.options.jobs, len(todo)))]
        beat = asyncio.ensure_future(heartbeat())
        try:
            await asyncio.gather(*workers)
        finally:
            for task in (*workers, beat):
                task.cancel()
            await asyncio.gather(*workers, beat, return_exceptions=True)
