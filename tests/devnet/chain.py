"""Small EVM helpers for the devnet: JSON-RPC over one keep-alive connection,
keccak, EIP-55 checksums and ABI call data. Kept independent of the quorvane
module so the expected values never come from the code under test."""

from __future__ import annotations

import http.client
import itertools
import json
import threading
import urllib.parse
from typing import Any, Iterable, Sequence

from Crypto.Hash import keccak as _keccak
from eth_abi import decode as abi_decode
from eth_abi import encode as abi_encode


class RpcError(RuntimeError):
    """A JSON-RPC error object (or a transport failure) from the node."""

    def __init__(self, method: str, error: Any):
        self.method = method
        self.error = error
        super().__init__(f"{method}: {error}")


def keccak(data: bytes) -> bytes:
    return _keccak.new(digest_bits=256, data=data).digest()


def selector(signature: str) -> bytes:
    return keccak(signature.encode())[:4]


def event_topic(signature: str) -> str:
    return "0x" + keccak(signature.encode()).hex()


def checksum(address: str | bytes) -> str:
    """EIP-55 mixed-case form of an address given as bytes or hex text."""
    if isinstance(address, bytes):
        hex_addr = address.hex()
    else:
        hex_addr = address[2:] if address[:2] in ("0x", "0X") else address
        hex_addr = hex_addr.lower()
    if len(hex_addr) != 40:
        raise ValueError(f"not an address: {address!r}")
    digest = keccak(hex_addr.encode()).hex()
    return "0x" + "".join(c.upper() if c.isalpha() and int(digest[i], 16) >= 8 else c for i, c in enumerate(hex_addr))


def split_types(signature: str) -> list[str]:
    """Argument types of "name(t1,t2,...)", keeping tuple types whole."""
    inner = signature[signature.index("(") + 1 : signature.rindex(")")]
    types, depth, current = [], 0, ""
    for ch in inner:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            types.append(current)
            current = ""
        else:
            current += ch
    if current:
        types.append(current)
    return types


def calldata(signature: str, *args: Any) -> str:
    """Hex call data for a function given by its canonical signature."""
    return "0x" + (selector(signature) + abi_encode(split_types(signature), list(args))).hex()


def decode(types: Sequence[str], data_hex: str) -> tuple:
    return abi_decode(list(types), bytes.fromhex(strip0x(data_hex)))


def strip0x(text: str) -> str:
    return text[2:] if text.startswith(("0x", "0X")) else text


def to_int(hex_text: str) -> int:
    return int(hex_text, 16)


def topic_address(topic: str) -> str:
    return checksum(topic[-40:])


class RpcClient:
    """JSON-RPC client over one persistent HTTP connection (reconnects once
    when the node closed it). Safe to share between threads."""

    def __init__(self, url: str, timeout: float = 30.0):
        parsed = urllib.parse.urlsplit(url)
        self.url = url
        self._host = parsed.hostname or "127.0.0.1"
        self._port = parsed.port or 80
        self._path = parsed.path or "/"
        self._timeout = timeout
        self._conn: http.client.HTTPConnection | None = None
        self._lock = threading.Lock()
        self._ids = itertools.count(1)

    def close(self) -> None:
        with self._lock:
            if self._conn is not None:
                self._conn.close()
                self._conn = None

    def _post(self, payload: Any) -> Any:
        body = json.dumps(payload).encode()
        with self._lock:
            for attempt in (0, 1):
                if self._conn is None:
                    self._conn = http.client.HTTPConnection(self._host, self._port, timeout=self._timeout)
                try:
                    self._conn.request("POST", self._path, body, {"Content-Type": "application/json"})
                    response = self._conn.getresponse()
                    raw = response.read()
                    if response.status != 200:
                        raise RpcError("http", f"HTTP {response.status}: {raw[:200]!r}")
                    return json.loads(raw)
                except (http.client.HTTPException, ConnectionError, OSError):
                    self._conn.close()
                    self._conn = None
                    if attempt:
                        raise
        raise AssertionError("unreachable")

    def _request(self, method: str, params: Any) -> dict:
        return {"jsonrpc": "2.0", "id": next(self._ids), "method": method, "params": list(params or [])}

    def call(self, method: str, params: Iterable[Any] | None = None) -> Any:
        answer = self._post(self._request(method, params))
        if "error" in answer:
            raise RpcError(method, answer["error"])
        return answer["result"]

    def batch(self, calls: Sequence[tuple[str, Iterable[Any]]]) -> list[Any]:
        """Several requests in one HTTP round trip; results in call order."""
        if not calls:
            return []
        requests = [self._request(m, p) for m, p in calls]
        answers = {a["id"]: a for a in self._post(requests)}
        results = []
        for req in requests:
            answer = answers[req["id"]]
            if "error" in answer:
                raise RpcError(req["method"], answer["error"])
            results.append(answer["result"])
        return results

    def eth_call(self, to: str, data: str, block: str | int = "latest") -> str:
        tag = hex(block) if isinstance(block, int) else block
        return self.call("eth_call", [{"to": to, "data": data}, tag])
