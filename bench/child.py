"""What the benchmarks share for running each side in a process of its own (so
CPU time and peak memory are that side's): the hidden worker arguments, the
result line a worker prints, and running a worker to get it back."""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import resource
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
RESULT_PREFIX = "RESULT="


def add_worker_arguments(parser: argparse.ArgumentParser, **worker: object) -> None:
    """The arguments a benchmark passes to its own worker processes; `worker`
    configures the --worker argument itself (choices, action)."""
    parser.add_argument("--worker", help=argparse.SUPPRESS, **worker)
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--from-block", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--to-block", type=int, help=argparse.SUPPRESS)


def rusage() -> dict:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return {"cpu_s": ru.ru_utime + ru.ru_stime, "maxrss_mb": peak_rss_mb()}


def peak_rss_mb() -> float:
    """This process's peak resident memory. Not getrusage's ru_maxrss: Linux
    carries that over fork and exec, so a worker started by a benchmark holding
    a large chain record would report the benchmark's memory as its own."""
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def current_rss_mb() -> float:
    with open("/proc/self/statm") as fh:
        pages = int(fh.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_in_use_mb() -> float | None:
    """Bytes the C allocator has handed out and not had back (glibc's
    mallinfo2), or None elsewhere. Unlike RSS it drops when memory is freed, so
    it tells a leak from the allocator keeping freed pages for later."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = _MallInfo2
    except (OSError, AttributeError):
        return None
    info = libc.mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20


def report(result: dict) -> None:
    """Hands a worker's figures to the process that started it."""
    print(RESULT_PREFIX + json.dumps(result), flush=True)


def run(cmd: list[str], name: str, timeout: float) -> dict:
    """Runs a worker and returns the figures it reported; raises RuntimeError
    with the end of its standard error when it failed or reported nothing."""
    with tempfile.TemporaryFile(mode="w+") as err:
        proc = subprocess.run(cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=err, text=True, timeout=timeout)
        lines = [line for line in proc.stdout.splitlines() if line.startswith(RESULT_PREFIX)]
        if proc.returncode != 0 or not lines:
            err.seek(0)
            raise RuntimeError(f"{name} failed ({proc.returncode}):\n{err.read()[-3000:]}")
    return json.loads(lines[-1][len(RESULT_PREFIX):])
