"""Running the `quorvane` command the way a user does (`python -m quorvane`),
in a pipe or on a pseudo-terminal, and reading back what an export wrote."""

from __future__ import annotations

import fcntl
import json
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

PART = re.compile(r"swaps_(\d{11})_(\d{11})\.(parquet|csv|jsonl)")
# Makes SIGINT raise KeyboardInterrupt as Ctrl-C on a terminal does, even when
# the test run itself was started with SIGINT ignored (a background job).
_AS_FROM_A_TERMINAL = (
    "import runpy, signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
    "sys.argv[0] = 'quorvane'; runpy.run_module('quorvane', run_name='__main__', alter_sys=True)"
)


def cli_env() -> dict:
    env = dict(os.environ)
    env.pop("QUORVANE_LOG", None)  # the command's own default applies
    return env


def run_cli(*args, cwd, timeout=300) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "quorvane", *map(str, args)], capture_output=True, text=True, env=cli_env(), cwd=cwd,
        timeout=timeout,
    )


def start_cli(*args, cwd) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-c", _AS_FROM_A_TERMINAL, *map(str, args)], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=cli_env(), cwd=cwd,
    )


def run_in_terminal(*args, cwd, timeout=300) -> tuple[int, str]:
    """Runs the command with a pseudo-terminal as its standard streams; returns
    its exit status and everything it drew."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 220, 0, 0))
    env = cli_env()
    env["TERM"] = "xterm-256color"
    for name in ("NO_COLOR", "COLUMNS", "LINES", "CI", "TERM_PROGRAM"):
        env.pop(name, None)
    process = subprocess.Popen(
        [sys.executable, "-m", "quorvane", *map(str, args)], stdin=slave, stdout=slave, stderr=slave, env=env,
        cwd=cwd, close_fds=True,
    )
    os.close(slave)
    output = bytearray()
    deadline = time.monotonic() + timeout
    try:
        while True:
            if time.monotonic() > deadline:
                raise AssertionError(f"the command still ran after {timeout} s: {output.decode(errors='replace')}")
            if not select.select([master], [], [], 1.0)[0]:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the terminal's other side is closed
                break
            if not chunk:
                break
            output += chunk
        status = process.wait(timeout=60)
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
            process.wait()
    return status, output.decode("utf-8", "replace")


def manifest(out: Path) -> dict:
    return json.loads((out / "_manifest.json").read_text())


def wait_for_partitions(out: Path, process: subprocess.Popen, count: int, timeout: float = 240.0) -> int:
    """Waits until the manifest lists at least count complete partitions while
    the process still runs; returns how many it lists."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, f"the export ended before it could be interrupted: {process.stderr.read()}"
        try:
            listed = len(manifest(out)["partitions"])
        except (FileNotFoundError, ValueError):
            listed = 0
        if listed >= count:
            return listed
        time.sleep(0.05)
    raise AssertionError(f"no {count} complete partitions within {timeout} s")


def dataset_files(out: Path) -> dict[str, tuple[int, int]]:
    """Every file in the directory except the manifest, each part file with its
    block range; anything else (a temporary file) maps to None."""
    files = {}
    for entry in out.iterdir():
        if entry.name == "_manifest.json":
            continue
        match = PART.fullmatch(entry.name)
        files[entry.name] = (int(match[1]), int(match[2])) if match else None
    return files


def assert_consistent(out: Path) -> dict:
    """The directory holds exactly the files its manifest lists, complete; no
    temporary or unlisted file. Returns the manifest."""
    listed = manifest(out)
    files = dataset_files(out)
    assert sorted(files) == sorted(p["file"] for p in listed["partitions"]), files
    for part in listed["partitions"]:
        assert files[part["file"]] == (part["from_block"], part["to_block"])
    return listed


def stderr_lines(text: str) -> list[str]:
    return [line for line in text.splitlines() if line.strip()]
