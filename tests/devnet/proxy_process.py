"""The fault proxy in a process of its own, driven over its HTTP control API.

quorvane's Client constructor keeps the interpreter lock while it connects, so a
proxy running on a thread of the same interpreter could not answer it; tests that
construct clients through a proxy use this instead.
"""

from __future__ import annotations

import base64
import json
import subprocess
import sys
import urllib.request
from pathlib import Path
from typing import Any

from .child_env import child_env

ROOT = Path(__file__).resolve().parents[2]


def _bytes_as_base64(value: Any) -> str:
    # raw_gzip_body travels as base64 text over the control API.
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode()
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


class ProxyProcess:
    def __init__(self, upstream: str, tls: bool = False) -> None:
        args = [sys.executable, "-m", "tests.devnet.fault_proxy", "--upstream", upstream]
        if tls:
            args.append("--tls")
        self._process = subprocess.Popen(args, cwd=ROOT, stdout=subprocess.PIPE, text=True, env=child_env())
        line = self._process.stdout.readline().strip()
        if not line.startswith("PROXY_URL="):
            self._process.kill()
            raise RuntimeError(f"fault proxy did not start: {line!r}")
        self.url = line.split("=", 1)[1]
        # The control API is reached without TLS questions through 127.0.0.1 over
        # plain HTTP only; with TLS the proxy serves HTTPS, so skip verification.
        self._control = self.url

    def _call(self, path: str, payload: Any = None) -> Any:
        import ssl

        data = None if payload is None else json.dumps(payload, default=_bytes_as_base64).encode()
        request = urllib.request.Request(
            self._control + "/__proxy/" + path, data=data, headers={"Content-Type": "application/json"}
        )
        context = ssl._create_unverified_context() if self._control.startswith("https") else None
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            body = response.read()
        return json.loads(body) if body else None

    def set_rule(self, method: str, **actions: Any) -> None:
        self._call("rules", {"method": method, **actions})

    def set_rules(self, specs: Any) -> None:
        """Rule objects ``{"method": ..., "match": ..., <actions>}``, one or a list."""
        self._call("rules", specs)

    def set_default(self, **actions: Any) -> None:
        self._call("default", actions)

    def set_schedule(self, phases: Any, repeat: bool = True) -> None:
        """``[(rules, seconds), ...]`` as FaultProxy.set_schedule takes them."""
        self._call("schedule", {"phases": phases, "repeat": repeat})

    def schedule(self) -> dict | None:
        return self._call("schedule")

    def clear_rules(self) -> None:
        self._call("clear", {})

    def counters(self) -> dict:
        return self._call("counters")

    def requests(self) -> list:
        return self._call("requests")

    def reset_counters(self) -> None:
        self._call("reset", {})

    def stop(self) -> None:
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
