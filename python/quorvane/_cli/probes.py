"""Raw JSON-RPC probes of one endpoint, with the standard library only: they
must show what the endpoint itself does, without the module's retries,
racing or call batching in between."""

from __future__ import annotations

import base64
import json
import socket
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from typing import Any, Optional
from urllib.parse import unquote, urlsplit, urlunsplit

from .errors import one_line

V2_SWAP_TOPIC = "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822"
V3_SWAP_TOPIC = "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67"
LOG_PROBE_BLOCKS = 10


class ProbeError(Exception):
    pass


@dataclass
class Probe:
    url: str
    chain_id: Optional[int] = None
    head: Optional[int] = None
    rtt_ms: Optional[float] = None
    get_logs: str = "-"
    batch: str = "-"
    error: Optional[str] = None

    @property
    def answered(self) -> bool:
        return self.chain_id is not None


def _request(url: str, body: bytes, timeout: float) -> urllib.request.Request:
    parts = urlsplit(url)
    headers = {"Content-Type": "application/json", "User-Agent": "quorvane-endpoints"}
    if parts.username is not None:
        # urllib does not take credentials from the URL itself.
        user, password = unquote(parts.username), unquote(parts.password or "")
        headers["Authorization"] = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        netloc = parts.hostname or ""
        if ":" in netloc:
            netloc = f"[{netloc}]"
        if parts.port is not None:
            netloc += f":{parts.port}"
        url = urlunsplit(parts._replace(netloc=netloc))
    return urllib.request.Request(url, data=body, headers=headers, method="POST")


def post(url: str, payload: Any, timeout: float) -> tuple[Any, float]:
    """Sends one JSON-RPC body; returns the parsed answer and the seconds it took."""
    request = _request(url, json.dumps(payload).encode(), timeout)
    start = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            raw = response.read()
    except urllib.error.HTTPError as error:
        raise ProbeError(f"HTTP {error.code} {error.reason}") from None
    except urllib.error.URLError as error:
        reason = getattr(error.reason, "strerror", None) or error.reason
        raise ProbeError(f"cannot connect: {reason}") from None
    except (socket.timeout, TimeoutError):
        raise ProbeError(f"no answer within {timeout:g} s") from None
    except (OSError, ValueError) as error:
        raise ProbeError(str(error)) from None
    elapsed = time.monotonic() - start
    try:
        return json.loads(raw), elapsed
    except ValueError:
        raise ProbeError(f"answer is not JSON: {raw[:60]!r}") from None


def _call(url: str, method: str, params: list, timeout: float) -> tuple[Any, float]:
    answer, elapsed = post(url, {"jsonrpc": "2.0", "id": 1, "method": method, "params": params}, timeout)
    if not isinstance(answer, dict):
        raise ProbeError(f"{method}: unexpected answer {str(answer)[:60]}")
    if "error" in answer:
        error = answer["error"]
        if isinstance(error, dict):
            raise ProbeError(f"{error.get('code')} {error.get('message')}")
        raise ProbeError(str(error))
    if "result" not in answer:
        raise ProbeError(f"{method}: answer without result")
    return answer["result"], elapsed


def _quantity(value: Any) -> int:
    if not isinstance(value, str) or not value.startswith("0x"):
        raise ProbeError(f"not a hex quantity: {value!r}")
    return int(value, 16)


def probe(url: str, timeout: float) -> Probe:
    result = Probe(url)
    try:
        chain_hex, first = _call(url, "eth_chainId", [], timeout)
        result.chain_id = _quantity(chain_hex)
        head_hex, second = _call(url, "eth_blockNumber", [], timeout)
        result.head = _quantity(head_hex)
        result.rtt_ms = min(first, second) * 1000.0
    except ProbeError as error:
        result.error = one_line(str(error))
        return result

    first_block = max(0, result.head - LOG_PROBE_BLOCKS + 1)
    log_filter = {"fromBlock": hex(first_block), "toBlock": hex(result.head), "topics": [[V2_SWAP_TOPIC, V3_SWAP_TOPIC]]}
    try:
        logs, _ = _call(url, "eth_getLogs", [log_filter], timeout)
        if not isinstance(logs, list):
            raise ProbeError(f"not a list of logs: {str(logs)[:60]}")
        result.get_logs = f"yes ({len(logs)} swap logs in {result.head - first_block + 1} blocks)"
    except ProbeError as error:
        result.get_logs = one_line(f"no: {error}")

    calls = [
        {"jsonrpc": "2.0", "id": 1, "method": "eth_chainId", "params": []},
        {"jsonrpc": "2.0", "id": 2, "method": "net_version", "params": []},
    ]
    try:
        answer, _ = post(url, calls, timeout)
        if not isinstance(answer, list):
            raise ProbeError(str(answer.get("error", answer) if isinstance(answer, dict) else answer)[:80])
        ids = sorted(a.get("id") for a in answer if isinstance(a, dict) and "result" in a)
        if ids != [1, 2]:
            raise ProbeError(f"{len(ids)} of 2 calls answered")
        result.batch = "yes"
    except ProbeError as error:
        result.batch = one_line(f"no: {error}")
    return result
