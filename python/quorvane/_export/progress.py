"""What a running export shows: a live bar on a terminal, a plain line now and
then otherwise, nothing with --quiet. Reporters only read the shared counters."""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field
from typing import Optional

from rich.console import Console
from rich.progress import BarColumn, Progress, ProgressColumn, SpinnerColumn, Task
from rich.text import Text

PLAIN_INTERVAL = 10.0  # seconds between plain progress lines


@dataclass
class Counters:
    total_blocks: int = 0
    skipped_blocks: int = 0  # in partitions already there
    finished_blocks: int = 0  # in partitions this run wrote or gave up on
    running: dict = field(default_factory=dict)  # partition -> blocks seen so far
    swaps: int = 0  # rows received this run
    rows_written: int = 0
    written: int = 0
    skipped: int = 0
    failed: int = 0
    reorgs: int = 0  # reorganisations handled while following
    # While following the head: (head, highest block delivered, Unix time since
    # which a block has waited, 0 while caught up).
    following: Optional[tuple[int, int, float]] = None
    started: float = field(default_factory=time.monotonic)

    def blocks_done(self) -> int:
        return self.skipped_blocks + self.finished_blocks + sum(self.running.values())

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def swaps_per_second(self) -> float:
        elapsed = self.elapsed()
        return self.swaps / elapsed if elapsed > 0 else 0.0

    def eta(self) -> Optional[float]:
        fetched = self.blocks_done() - self.skipped_blocks
        remaining = self.total_blocks - self.blocks_done()
        if remaining <= 0:
            return 0.0
        if fetched <= 0:
            return None
        return self.elapsed() / fetched * remaining


def duration(seconds: Optional[float]) -> str:
    if seconds is None:
        return "-:--:--"
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def status_text(c: Counters) -> str:
    if c.following is not None:
        head, delivered, since = c.following
        behind = max(0, head - delivered)
        waited = max(0.0, time.time() - since) if since > 0 else 0.0
        return (
            f"following: head {head:,}, {behind:,} blocks ({waited:,.0f} s) behind, {c.reorgs} reorganisations, "
            f"{c.swaps:,} swaps, {c.written} partitions written, {c.failed} errors"
        )
    return (
        f"{c.blocks_done():,}/{c.total_blocks:,} blocks, {c.swaps:,} swaps, {c.swaps_per_second():,.0f} swaps/s, "
        f"ETA {duration(c.eta())}, {c.failed} errors"
    )


class Reporter:
    """Quiet: shows nothing."""

    def __init__(self, counters: Counters) -> None:
        self.counters = counters

    def start(self, line: str) -> None: ...

    def update(self) -> None: ...

    def note(self, line: str) -> None: ...

    def stop(self) -> None: ...

    def summary(self, lines: list[str]) -> None: ...


class PlainReporter(Reporter):
    """Lines on standard error, at most one progress line per interval."""

    def __init__(self, counters: Counters, interval: float = PLAIN_INTERVAL) -> None:
        super().__init__(counters)
        self._interval = interval
        self._last = time.monotonic()

    def _print(self, line: str) -> None:
        print(f"quorvane: {line}", file=sys.stderr, flush=True)

    def start(self, line: str) -> None:
        self._print(line)
        self._last = time.monotonic()

    def update(self) -> None:
        if time.monotonic() - self._last >= self._interval:
            self._print(status_text(self.counters))
            self._last = time.monotonic()

    def note(self, line: str) -> None:
        self._print(line)

    def summary(self, lines: list[str]) -> None:
        for line in lines:
            self._print(line)


class _StatusColumn(ProgressColumn):
    def __init__(self, counters: Counters) -> None:
        super().__init__()
        self._counters = counters

    def render(self, task: Task) -> Text:
        return Text(status_text(self._counters))


class LiveReporter(Reporter):
    """A rich progress bar, redrawn in place."""

    def __init__(self, counters: Counters, console: Console) -> None:
        super().__init__(counters)
        self._console = console
        self._progress = Progress(
            SpinnerColumn(), BarColumn(), _StatusColumn(counters), console=console, refresh_per_second=4
        )
        self._task = None

    def start(self, line: str) -> None:
        self._console.print(f"quorvane: {line}", highlight=False, markup=False)
        self._task = self._progress.add_task("export", total=max(self.counters.total_blocks, 1))
        self._progress.start()
        self.update()

    def update(self) -> None:
        if self._task is not None:
            c = self.counters
            if c.following is not None:
                self._progress.update(self._task, total=1, completed=1)
            else:
                self._progress.update(self._task, completed=c.blocks_done())

    def note(self, line: str) -> None:
        self._progress.console.print(f"quorvane: {line}", highlight=False, markup=False)

    def stop(self) -> None:
        self.update()
        self._progress.stop()

    def summary(self, lines: list[str]) -> None:
        for line in lines:
            self._console.print(f"quorvane: {line}", highlight=False, markup=False)


def make_reporter(counters: Counters, quiet: bool) -> Reporter:
    if quiet:
        return Reporter(counters)
    console = Console(stderr=True)
    if console.is_terminal:
        return LiveReporter(counters, console)
    return PlainReporter(counters)
