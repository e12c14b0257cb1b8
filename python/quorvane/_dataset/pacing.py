"""Per-endpoint request pacing for one process: the endpoints' URLs are swapped
for those of a pacing relay (see pacer.py) that this process starts once and
keeps, and whose rate follows this process's share of a cluster-wide cap.

The relay listens on loopback, where any local user could reach it and spend
the endpoints' quota: it serves only paths under a random secret that only
this process knows (sent over the pipe, never on a command line)."""

from __future__ import annotations

import json
import os
import secrets
import select
import subprocess
import sys
import threading
from typing import Optional

_START_TIMEOUT = 30.0


def relay_budget(request_timeout: float) -> float:
    """Seconds the relay may take over one request, waiting for its turn and
    for the endpoint: a little less than the client waits, so that the client
    gets the relay's answer rather than its own time-out."""
    return max(request_timeout - 2.0, request_timeout * 0.8)


class PacedEndpoints:
    def __init__(self, upstreams: tuple[str, ...], rate: float, request_timeout: float) -> None:
        self.upstreams = upstreams
        self.rate = rate
        token = secrets.token_urlsafe(32)
        self._process = subprocess.Popen(
            [sys.executable, "-m", "quorvane._dataset.pacer"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            # Whatever it might print could name the endpoints: it says what it
            # must on standard output, where this process masks it.
            stderr=subprocess.DEVNULL, text=True, env=_child_env(),
        )
        # The URLs go over the pipe, not the command line, where other users could read them.
        self._send({"upstreams": list(upstreams), "rate": rate, "token": token,
                    "budget": relay_budget(request_timeout)})
        assert self._process.stdout is not None
        ready, _, _ = select.select([self._process.stdout], [], [], _START_TIMEOUT)
        line = self._process.stdout.readline() if ready else ""
        if not line.strip().isdigit():
            self.close()
            if line.startswith("error: "):
                raise OSError(f"the pacing relay did not start: {line[len('error: '):].strip()}")
            if not ready:
                raise OSError(f"the pacing relay did not start within {_START_TIMEOUT:.0f} s")
            raise OSError(f"the pacing relay ended at start (exit status {self._process.returncode})")
        self.urls = tuple(f"http://127.0.0.1:{int(line)}/{token}/{i}" for i in range(len(upstreams)))

    def _send(self, message: dict) -> None:
        assert self._process.stdin is not None
        self._process.stdin.write(json.dumps(message) + "\n")
        self._process.stdin.flush()

    def alive(self) -> bool:
        return self._process.poll() is None

    def set_rate(self, rate: float) -> None:
        if rate != self.rate:
            self._send({"rate": rate})
            self.rate = rate

    @property
    def aliases(self) -> tuple[tuple[str, str], ...]:
        """(relay URL, endpoint) pairs: messages name the relay's URLs, users
        know the endpoints by theirs (see masking.mask_in_text)."""
        return tuple(zip(self.urls, self.upstreams))

    def close(self) -> None:
        if self._process.stdin is not None:
            try:
                self._process.stdin.close()
            except OSError:
                pass
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()


def _child_env() -> dict:
    env = dict(os.environ)
    # The relay must import this very package, wherever it was loaded from.
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env["PYTHONPATH"] = package_root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


_lock = threading.Lock()
_relays: dict[tuple[tuple[str, ...], float], PacedEndpoints] = {}


def paced(upstreams: tuple[str, ...], rate: float, request_timeout: float) -> PacedEndpoints:
    """The relay of this process for these endpoints and clients that wait
    request_timeout seconds per request, started on first use and set to `rate`
    calls per second per endpoint."""
    if not rate > 0:
        raise ValueError(f"a request rate must be above 0, not {rate}")
    key = (upstreams, request_timeout)
    with _lock:
        relay = _relays.get(key)
        if relay is not None and not relay.alive():
            relay = None
        if relay is None:
            relay = _relays[key] = PacedEndpoints(upstreams, rate, request_timeout)
        else:
            relay.set_rate(rate)
        return relay


def worker_share(total: float) -> float:
    """This process's part of a cluster-wide rate: the total divided by the
    number of workers the scheduler knows now (they all pace the same
    endpoints), or all of it outside a Dask worker."""
    count = _worker_count()
    return total / count if count else total


def _worker_count() -> Optional[int]:
    try:
        from distributed import get_client, get_worker
    except ImportError:
        return None
    try:
        get_worker()
    except ValueError:  # not inside a worker
        return None
    return max(len(get_client().nthreads()), 1)
