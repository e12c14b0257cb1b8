"""`quorvane export --follow`: after the backfill, one following stream of the
bulk path keeps the dataset up to the head.

The blocks after the last complete partition live in the tail file. A
partition whose blocks are all final (--confirmations below the head) moves
out of the tail into its own part file, once. A reorganisation drops the tail's
rows from its first replaced block; one that reaches into written partitions
forgets them and fetches their blocks below it again. Every change lands as
new files first and then one manifest save, so the directory is consistent at
any point a kill may fall."""

from __future__ import annotations

import asyncio
import time
from typing import TYPE_CHECKING, Optional

import pyarrow as pa
import pyarrow.compute as pc

from .. import bulk
from .._cli.errors import CommandError
from .._dataset.partitions import Partition
from .._dataset.schema import SWAP_SCHEMA
from .._dataset.source import SourceError, fetch_partition, partition_table
from .atomic import write_atomically
from .canonical import stamp
from .manifest import Tail
from .writers import write_part

if TYPE_CHECKING:
    from .runner import ExportRun

_TAIL_INTERVAL = 1.0  # seconds between tail rewrites while the stream catches up
_LOOK_INTERVAL = 1.0  # seconds between progress updates while nothing arrives
_KEEP_BLOCKS = 64  # delivered blocks checked for reorganisations, at least
_LAST_BLOCK = 2**63 - 1


class Follower:
    def __init__(self, run: "ExportRun", start: int) -> None:
        self.export = run
        self.size = run.options.partition_blocks
        assert run.span is not None
        self.confirmations = run.span.confirmations
        self.tail_first = start  # the tail's first block
        self.covered = start - 1  # the highest block the stream delivered
        self.batches: list[pa.RecordBatch] = []  # the tail's rows
        self.tail_written_at = 0.0
        self.dirty = False  # rows or coverage changed since the tail file was written

    # ---------------------------------------------------------------- the stream

    def _open(self) -> bulk.BulkSwapStream:
        o = self.export.options
        source = self.export._source()
        urls = list(self.export._relay.urls) if self.export._relay is not None else list(source.rpc_urls)
        return bulk.stream_swaps(
            urls,
            self.tail_first,
            None,
            list(o.protocols),
            pools=list(o.pools) or None,
            enrich_timestamps=o.timestamps,
            enrich_usd=o.usd,
            chain_id=self.export.chain_id,
            follow=True,
            poll_interval=o.poll_interval,
            keep_blocks=max(_KEEP_BLOCKS, 4 * self.confirmations),
            checkpoints=True,
            **dict(source.tuning),
        )

    async def run(self) -> None:
        try:
            stream = await asyncio.to_thread(self._open)
        except (RuntimeError, ValueError) as error:
            raise CommandError(f"cannot follow the head: {self.export._masked(error)}") from None
        self.export.follow_stats = stream.stats
        self.export.reporter.note(f"following the head from block {self.tail_first}")
        pending: Optional[asyncio.Future] = None
        try:
            while True:
                if pending is None:
                    pending = asyncio.ensure_future(stream.__anext__())
                done, _ = await asyncio.wait({pending}, timeout=_LOOK_INTERVAL)
                if not done:
                    self._show(stream)
                    if self.dirty:
                        self._write_tail([])
                    continue
                finished, pending = pending, None
                try:
                    item = finished.result()
                except StopAsyncIteration:
                    raise CommandError("the following stream ended unexpectedly; run the same command again") from None
                except (RuntimeError, ValueError) as error:
                    self._give_up()
                    raise CommandError(
                        f"following stopped: {self.export._masked(error)}; run the same command again to go on"
                    ) from None
                if isinstance(item, bulk.Checkpoint):
                    self.covered = max(self.covered, item.block)
                    self.dirty = True
                    await self._settle(stream)
                elif isinstance(item, bulk.Reorg):
                    await self._reorganised(item)
                else:
                    self.batches.append(item)
                    self.export.counters.swaps += item.num_rows
                self._show(stream)
        finally:
            if pending is not None:
                pending.cancel()
                await asyncio.gather(pending, return_exceptions=True)
            await stream.close()

    # ---------------------------------------------------------------- the files

    def _rows(self, first: int, last: int) -> pa.Table:
        table = pa.Table.from_batches(self.batches, schema=SWAP_SCHEMA)
        if table.num_rows == 0:
            return table
        blocks = table["block_number"]
        return table.filter(pc.and_(pc.greater_equal(blocks, first), pc.less_equal(blocks, last)))

    async def _settle(self, stream: bulk.BulkSwapStream) -> None:
        """Writes each partition whose blocks are all final, then the tail."""
        head = int(stream.stats().get("head", 0))
        final_to = min(self.covered, head - self.confirmations)
        written: list[str] = []
        while True:
            end = (self.tail_first // self.size + 1) * self.size - 1
            if end > final_to:
                break
            part = Partition(self.tail_first, end)
            table = partition_table(self._rows(part.first, part.last).to_batches(), part.first, part.last)
            hashes = await stamp(part, table, self.export.read_headers)
            if isinstance(hashes, str):
                # A reorganisation the stream has yet to report, or an endpoint
                # that did not answer: the blocks stay in the tail for now.
                break
            written += self._write_partition(part, table, hashes)
        now = time.monotonic()
        caught_up = float(stream.stats().get("behind_since", 0.0)) == 0.0
        if written or caught_up or now - self.tail_written_at >= _TAIL_INTERVAL:
            self._write_tail(written)

    def _write_partition(self, part: Partition, table: pa.Table, hashes) -> list[str]:
        """The part file, on disk but not yet listed: the next tail write lists
        it and the tail without its blocks in one manifest save."""
        run = self.export
        name = part.file_name(run.options.format)
        path = run.directory.path / name
        try:
            write_atomically(path, lambda tmp: write_part(table, tmp, run.options.format))
        except OSError as error:
            raise CommandError(f"cannot write {path}: {error.strerror or error}") from None
        assert run.manifest is not None
        replaced = run.manifest.record_done(part, name, table.num_rows, hashes)
        self.tail_first = part.last + 1
        self.batches = self._rows(self.tail_first, _LAST_BLOCK).to_batches()
        c = run.counters
        c.written += 1
        c.rows_written += table.num_rows
        return replaced

    def _write_tail(self, obsolete: list[str]) -> None:
        """Rewrites the tail under a new name, saves the manifest, and only
        then removes what it no longer lists."""
        run = self.export
        manifest = run.manifest
        assert manifest is not None
        old = manifest.tail.file if manifest.tail is not None else None
        if self.covered >= self.tail_first:
            part = Partition(self.tail_first, self.covered)
            table = self._rows(part.first, part.last)
            name = part.tail_file_name(run.options.format)
            path = run.directory.path / name
            if name != old:
                try:
                    write_atomically(path, lambda tmp: write_part(table, tmp, run.options.format))
                except OSError as error:
                    raise CommandError(f"cannot write {path}: {error.strerror or error}") from None
            manifest.tail = Tail(part, name, table.num_rows)
        else:
            manifest.tail = None
        manifest.save(run.directory.path)
        now_listed = manifest.files()
        for name in [*obsolete, *([old] if old else [])]:
            if name not in now_listed:
                (run.directory.path / name).unlink(missing_ok=True)
        self.tail_written_at = time.monotonic()
        self.dirty = False

    async def _reorganised(self, reorg: bulk.Reorg) -> None:
        """Drops what the reorganisation replaced; blocks below it that sat in
        forgotten partitions are fetched again."""
        run = self.export
        manifest = run.manifest
        assert manifest is not None
        first = reorg.first_block
        run.counters.reorgs += 1
        run.reporter.note(f"reorganisation: blocks from {first} on were replaced ({len(reorg.replaced)} delivered)")
        obsolete: list[str] = []
        if first < self.tail_first:
            hit = sorted(p for p in manifest.done if p.last >= first)
            start = min([first, *(p.first for p in hit)])
            kept: list[pa.RecordBatch] = []
            if start < first:
                try:
                    await fetch_partition(run._source(), start, first - 1, kept.append, run.options.max_requests_per_second)
                except SourceError as error:
                    self._give_up()
                    raise CommandError(
                        f"after a reorganisation, blocks {start}..{first - 1} could not be fetched again: "
                        f"{run._masked(error)}; run the same command again"
                    ) from None
            obsolete = [name for name in (manifest.forget(p) for p in hit) if name]
            self.batches = kept
            self.tail_first = start
        else:
            self.batches = self._rows(self.tail_first, first - 1).to_batches()
        self.covered = first - 1
        self._write_tail(obsolete)

    def _give_up(self) -> None:
        """A part of the stream failed: the tail cannot be vouched for. It is
        dropped; the next run fetches its blocks again."""
        manifest = self.export.manifest
        if manifest is None or manifest.tail is None:
            return
        name = manifest.tail.file
        manifest.tail = None
        manifest.save(self.export.directory.path)
        (self.export.directory.path / name).unlink(missing_ok=True)

    def _show(self, stream: bulk.BulkSwapStream) -> None:
        stats = stream.stats()
        c = self.export.counters
        c.following = (int(stats.get("head", 0)), self.covered, float(stats.get("behind_since", 0.0)))
        self.export.reporter.update()
