"""The lines an export ends with."""

from __future__ import annotations

from .progress import Counters, duration


def _took(seconds: float) -> str:
    return f"{seconds:.1f} s" if seconds < 60 else duration(seconds)


def summary_lines(run, counters: Counters, interrupted: bool) -> list[str]:
    c = counters
    took = _took(c.elapsed())
    if interrupted and c.following is not None:
        tail = run.manifest.tail if run.manifest is not None else None
        upto = f"; the tail holds blocks {tail.part.label()}" if tail is not None else ""
        return [
            f"stopped following after {took}: {c.written} partition(s) written this run, {c.reorgs} "
            f"reorganisation(s) handled{upto}; run the same command again to go on"
        ]
    if interrupted:
        return [
            f"interrupted after {took}: {c.written} partition(s) written this run ({c.rows_written:,} swaps); "
            "run the same command again to resume"
        ]
    lines = [
        f"done in {took}: {c.rows_written:,} swaps written in {c.written} partition(s); "
        f"{c.skipped} partition(s) already there, {c.failed} failed"
    ]
    lines += [f"failed: blocks {part.label()}: {error}" for part, error in run.failures]
    return lines
