"""Raw JSON-RPC probes of one endpoint, with the standard library only: they
must show what the endpoint itself does, without the module's retries,
racing or call batching in between.

A probe of one endpoint has one deadline for all its requests, however the
endpoint answers (slowly, or a few bytes at a time), and reads at most
MAX_ANSWER_BYTES of each answer. Whatever the endpoint answers, a probe ends
in a Probe: a wrong answer is the endpoint's fault, shown in its row."""

from __future__ import annotations

import base64
import http.client
import json
import re
import socket
import ssl
import threading
import time
import zlib
from dataclasses import dataclass
from typing import Any, Optional
from urllib.parse import unquote, urlsplit

from .errors import one_line

V2_SWAP_TOPIC = "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822"
V3_SWAP_TOPIC = "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67"
LOG_PROBE_BLOCKS = 10
DEFAULT_TIMEOUT = 20.0  # seconds for all the requests to one endpoint
MAX_ANSWER_BYTES = 8 << 20  # of one answer, as sent and inflated
_QUANTITY = re.compile(r"0x[0-9a-fA-F]{1,64}")
_READ_SIZE = 1 << 16


UNREACHABLE, REFUSED, BAD_ANSWER = "unreachable", "refused", "bad answer"


class ProbeError(Exception):
    """What went wrong with one request, as shown in the endpoint's row, and
    how: no answer, an HTTP or JSON-RPC error, or an answer that makes no sense."""

    def __init__(self, message: str, kind: str = BAD_ANSWER) -> None:
        super().__init__(message)
        self.kind = kind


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
        return self.head is not None


class _Deadline:
    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.at = time.monotonic() + seconds

    def left(self) -> float:
        left = self.at - time.monotonic()
        if left <= 0:
            raise self.expired()
        return left

    def expired(self) -> ProbeError:
        return ProbeError(f"no complete answer within the {self.seconds:g} s deadline", UNREACHABLE)


def _connection(url: str, timeout: float) -> tuple[http.client.HTTPConnection, str, dict]:
    try:
        parts = urlsplit(url)
        host, port = parts.hostname, parts.port
    except ValueError as error:
        raise ProbeError(f"not a usable URL: {error}", UNREACHABLE) from None
    if parts.scheme not in ("http", "https") or not host:
        raise ProbeError("not an http:// or https:// URL", UNREACHABLE)
    headers = {"Content-Type": "application/json", "User-Agent": "quorvane-endpoints"}
    if parts.username is not None:
        user, password = unquote(parts.username), unquote(parts.password or "")
        headers["Authorization"] = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(host, port, timeout=timeout, context=ssl.create_default_context())
    else:
        connection = http.client.HTTPConnection(host, port, timeout=timeout)
    return connection, target, headers


def _read_capped(response: http.client.HTTPResponse) -> bytes:
    raw = bytearray()
    while True:
        chunk = response.read(_READ_SIZE)
        if not chunk:
            break
        raw += chunk
        if len(raw) > MAX_ANSWER_BYTES:
            raise ProbeError(f"answer larger than {MAX_ANSWER_BYTES >> 20} MiB, not read further")
    # Not asked for, but some endpoints compress anyway (and the module reads it).
    encoding = (response.getheader("Content-Encoding") or "").strip().lower()
    if encoding in ("", "identity"):
        return bytes(raw)
    if encoding not in ("gzip", "x-gzip", "deflate"):
        raise ProbeError(f"answer in an unknown encoding: {encoding[:20]!r}")
    inflater = zlib.decompressobj(zlib.MAX_WBITS | 32 if encoding != "deflate" else zlib.MAX_WBITS)
    try:
        plain = inflater.decompress(bytes(raw), MAX_ANSWER_BYTES + 1)
    except zlib.error as error:
        raise ProbeError(f"answer does not inflate: {error}") from None
    if len(plain) > MAX_ANSWER_BYTES:
        raise ProbeError(f"answer larger than {MAX_ANSWER_BYTES >> 20} MiB inflated, not read further")
    return plain


def post(url: str, payload: Any, deadline: _Deadline) -> tuple[Any, float]:
    """Sends one JSON-RPC body; returns the parsed answer and the seconds it took."""
    connection, target, headers = _connection(url, deadline.left())
    cut = threading.Event()

    def cut_off() -> None:
        # A socket time-out bounds each read, not the answer: a body that
        # trickles in would keep a read going for ever. This ends it.
        cut.set()
        sock = connection.sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    timer = threading.Timer(deadline.left(), cut_off)
    timer.daemon = True
    start = time.monotonic()
    timer.start()
    try:
        connection.request("POST", target, body=json.dumps(payload).encode(), headers=headers)
        response = connection.getresponse()
        if response.status != 200:
            raise ProbeError(f"HTTP {response.status} {response.reason}", REFUSED)
        raw = _read_capped(response)
    except ProbeError:
        if cut.is_set():
            raise deadline.expired() from None
        raise
    except (socket.timeout, TimeoutError):
        raise deadline.expired() from None
    except ConnectionRefusedError as error:
        raise ProbeError(f"cannot connect: {error.strerror or error}", UNREACHABLE) from None
    except (OSError, http.client.HTTPException, ValueError) as error:
        if cut.is_set():
            raise deadline.expired() from None
        if isinstance(error, socket.gaierror):
            raise ProbeError(f"cannot connect: {error.strerror or error}", UNREACHABLE) from None
        text = getattr(error, "strerror", None) or str(error) or type(error).__name__
        raise ProbeError(f"connection failed: {text}", UNREACHABLE) from None
    finally:
        timer.cancel()
        connection.close()
    if cut.is_set():
        raise deadline.expired()
    elapsed = time.monotonic() - start
    try:
        return json.loads(raw), elapsed
    except (ValueError, RecursionError):
        raise ProbeError(f"answer is not JSON: {raw[:60]!r}") from None


def _call(url: str, method: str, params: list, deadline: _Deadline) -> tuple[Any, float]:
    answer, elapsed = post(url, {"jsonrpc": "2.0", "id": 1, "method": method, "params": params}, deadline)
    if not isinstance(answer, dict):
        raise ProbeError(f"{method}: unexpected answer {str(answer)[:60]}")
    if "error" in answer:
        error = answer["error"]
        if isinstance(error, dict):
            raise ProbeError(f"{error.get('code')} {str(error.get('message'))[:200]}", REFUSED)
        raise ProbeError(str(error)[:80], REFUSED)
    if "result" not in answer:
        raise ProbeError(f"{method}: answer without result")
    return answer["result"], elapsed


def _quantity(method: str, value: Any) -> int:
    if not isinstance(value, str) or not _QUANTITY.fullmatch(value):
        raise ProbeError(f"{method}: not a hex quantity: {str(value)[:40]!r}")
    return int(value, 16)


def _batch_ids(answer: Any) -> str:
    """Why the answer to the probe's two-call batch is not one, or ""."""
    if not isinstance(answer, list):
        return str(answer.get("error", answer) if isinstance(answer, dict) else answer)[:80]
    # Ids as sent: numbers 1 and 2 (True == 1 in Python, but not in JSON).
    ids = [a.get("id") for a in answer if isinstance(a, dict) and "result" in a]
    if sorted(i for i in ids if type(i) is int) == [1, 2] and len(ids) == 2:
        return ""
    if any(type(i) is not int for i in ids):
        shown = ", ".join(json.dumps(i)[:20] for i in ids)
        return f"answer ids ({shown}) are not the calls' ids (1, 2)"
    return f"{len(ids)} of 2 calls answered"


def probe(url: str, timeout: float) -> Probe:
    result = Probe(url)
    deadline = _Deadline(timeout)
    try:
        chain_hex, first = _call(url, "eth_chainId", [], deadline)
        result.chain_id = _quantity("eth_chainId", chain_hex)
        head_hex, second = _call(url, "eth_blockNumber", [], deadline)
        result.head = _quantity("eth_blockNumber", head_hex)
        result.rtt_ms = min(first, second) * 1000.0
    except ProbeError as error:
        result.error = one_line(f"{error.kind}: {error}")
        return result

    first_block = max(0, result.head - LOG_PROBE_BLOCKS + 1)
    log_filter = {"fromBlock": hex(first_block), "toBlock": hex(result.head), "topics": [[V2_SWAP_TOPIC, V3_SWAP_TOPIC]]}
    try:
        logs, _ = _call(url, "eth_getLogs", [log_filter], deadline)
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
        answer, _ = post(url, calls, deadline)
        why = _batch_ids(answer)
        if why:
            raise ProbeError(why)
        result.batch = "yes"
    except ProbeError as error:
        result.batch = one_line(f"no: {error}")
    return result
