"""The clock of the fault proxy's schedule: phases that take turns, each
lasting some seconds, repeating or not.  What a phase holds (the proxy's
rules) is up to the caller; the schedule is documented in ``fault_proxy``."""

from __future__ import annotations

import time
from typing import Any, Callable, Generic, TypeVar

__all__ = ["Schedule", "parse_phases"]

T = TypeVar("T")


def parse_phases(phases: Any, parse: Callable[[Any], T]) -> list[tuple[T, float]]:
    """``[(content, seconds), ...]``, each phase also as ``{"rules": content,
    "seconds": seconds}``; ``parse`` turns each content into what the phase
    holds (and raises ValueError for a bad one)."""
    if not isinstance(phases, (list, tuple)):
        raise ValueError(f"a schedule is a list of phases, got {phases!r}")
    out = []
    for phase in phases:
        if isinstance(phase, dict) and set(phase) == {"rules", "seconds"}:
            content, seconds = phase["rules"], phase["seconds"]
        elif isinstance(phase, (list, tuple)) and len(phase) == 2:
            content, seconds = phase
        else:
            raise ValueError(f"a phase is (rules, seconds) or {{'rules': ..., 'seconds': ...}}, got {phase!r}")
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or seconds <= 0:
            raise ValueError(f"a phase lasts a number of seconds > 0, got {seconds!r}")
        out.append((parse(content), float(seconds)))
    return out


class Schedule(Generic[T]):
    """Worked out lazily from the time elapsed since it was made, whenever
    someone asks, so it needs no task or thread of its own."""

    def __init__(self, phases: list[tuple[T, float]], repeat: bool = True, clock: Callable[[], float] = time.monotonic):
        if not phases:
            raise ValueError("a schedule needs a phase")
        self.phases = phases
        self.repeat = repeat
        self._clock = clock
        self._started = clock()
        self._period = sum(seconds for _, seconds in phases)
        self._current: tuple[int, int] | None = None

    def position(self) -> tuple[int, int, float] | None:
        """(cycle, phase, seconds left in it); None once a schedule that does
        not repeat has run out."""
        elapsed = self._clock() - self._started
        cycle, into = divmod(elapsed, self._period)
        if cycle and not self.repeat:
            return None
        for index, (_, seconds) in enumerate(self.phases):
            if into < seconds:
                return int(cycle), index, seconds - into
            into -= seconds
        return int(cycle), len(self.phases) - 1, 0.0  # float rounding at the very end

    def entered(self) -> T | None:
        """The content of the phase now running when it began since the last
        call (the first call counts as its beginning), else None."""
        position = self.position()
        if position is None:
            return None
        cycle, index, _ = position
        if self._current == (cycle, index):
            return None
        self._current = (cycle, index)
        return self.phases[index][0]
