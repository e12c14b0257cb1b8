"""How a block range is cut into part files.

Partitions are aligned to multiples of the partition size, so the same block
always lands in the same file name whatever range a run asks for, and files
sort by name in block order."""

from __future__ import annotations

import re
from dataclasses import dataclass

_DIGITS = 11
# ASCII digits only: \d would take other scripts' digits too.
PART_NAME = re.compile(r"swaps_([0-9]{11})_([0-9]{11})\.(parquet|csv|jsonl)")
# A following export's blocks after its last complete partition, final or not:
# rewritten (under a new name) as blocks arrive or are replaced.
TAIL_NAME = re.compile(r"swaps_([0-9]{11})_([0-9]{11})\.tail\.(parquet|csv|jsonl)")


@dataclass(frozen=True, order=True)
class Partition:
    first: int
    last: int

    @property
    def blocks(self) -> int:
        return self.last - self.first + 1

    def file_name(self, fmt: str) -> str:
        return f"swaps_{self.first:0{_DIGITS}d}_{self.last:0{_DIGITS}d}.{fmt}"

    def tail_file_name(self, fmt: str) -> str:
        return f"swaps_{self.first:0{_DIGITS}d}_{self.last:0{_DIGITS}d}.tail.{fmt}"

    def label(self) -> str:
        return f"{self.first}..{self.last}"

    def overlaps(self, other: "Partition") -> bool:
        return self.first <= other.last and other.first <= self.last


def is_complete(part: Partition, size: int) -> bool:
    """Whether part reaches the end of its aligned partition."""
    return (part.last + 1) % size == 0


def plan(first: int, last: int, size: int) -> list[Partition]:
    """Aligned partitions covering first..last, both included, the outer two
    clipped to the range."""
    parts = []
    start = first
    while start <= last:
        end = min((start // size + 1) * size - 1, last)
        parts.append(Partition(start, end))
        start = end + 1
    return parts
