"""How the fault proxy puts an answer on the wire when a rule wants it
mangled there: cut short, trickled, followed by an unsolicited second answer,
or replaced by raw pre-compressed bytes (a gzip bomb, say).

The actions are documented in ``fault_proxy``'s module docstring; ``parse``
checks one when its rule is set, ``deliver`` writes an answer with them.
"""

from __future__ import annotations

import base64
import json
import struct
import zlib
from http import HTTPStatus
from typing import Any, Awaitable, Callable

from aiohttp import web

__all__ = ["ACTIONS", "parse", "describe", "deliver", "gzip_bomb"]

ACTIONS = ("truncate_body", "trickle", "extra_response", "raw_gzip_body")

_TRICKLE_DEFAULT = {"bytes": 16, "interval_ms": 50.0}

# A gzip member header: deflate, no name, no time, max compression, unknown OS.
_GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"


def gzip_bomb(inflated_size: int, chunk_size: int = 1 << 20) -> bytes:
    """A valid gzip body that inflates to ``inflated_size`` zero bytes, built
    in a fraction of the time compressing them would take (about 1 KiB on the
    wire per MiB inflated): after a full flush deflate starts afresh, so every
    whole chunk of zeros compresses to the same bytes, written out repeatedly."""
    if isinstance(inflated_size, bool) or not isinstance(inflated_size, int) or inflated_size < 0:
        raise ValueError(f"inflated_size must be an integer >= 0, got {inflated_size!r}")
    zeros = bytes(chunk_size)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = deflate.compress(zeros) + deflate.flush(zlib.Z_FULL_FLUSH)
    again = deflate.compress(zeros) + deflate.flush(zlib.Z_FULL_FLUSH)
    if block != again:  # not seen with zlib, but then the slow way is still right
        return _slow_gzip_of_zeros(inflated_size)
    count, rest = divmod(inflated_size, chunk_size)
    tail = deflate.compress(bytes(rest)) + deflate.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(rest), crc)
    return b"".join((_GZIP_HEADER, block * count, tail, struct.pack("<II", crc, inflated_size & 0xFFFFFFFF)))


def _slow_gzip_of_zeros(size: int) -> bytes:
    deflate = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts, left = [], size
    while left:
        n = min(left, 1 << 20)
        parts.append(deflate.compress(bytes(n)))
        left -= n
    parts.append(deflate.flush())
    return b"".join(parts)


def parse(name: str, value: Any) -> Any:
    """The parsed form of one action, or None when the value turns it off."""
    if name == "truncate_body":
        if value is None or value is False:
            return None
        if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
            return value
        if isinstance(value, float) and 0 <= value < 1:
            return value
        raise ValueError(f"truncate_body must be bytes (an integer >= 0) or a fraction in [0, 1), got {value!r}")
    if name == "trickle":
        if value is None or value is False:
            return None
        if value is True:
            return dict(_TRICKLE_DEFAULT)
        if not isinstance(value, dict) or not set(value) <= {"bytes", "interval_ms"}:
            raise ValueError(f"trickle must be true or {{'bytes': N, 'interval_ms': T}}, got {value!r}")
        out = {**_TRICKLE_DEFAULT, **value}
        size, pause = out["bytes"], out["interval_ms"]
        if isinstance(size, bool) or not isinstance(size, int) or size < 1:
            raise ValueError(f"trickle bytes must be an integer >= 1, got {size!r}")
        if isinstance(pause, bool) or not isinstance(pause, (int, float)) or pause < 0:
            raise ValueError(f"trickle interval_ms must be a number >= 0, got {pause!r}")
        return {"bytes": size, "interval_ms": float(pause)}
    if name == "extra_response":
        if value is None or value is False:
            return None
        if value is True or isinstance(value, (dict, list)):
            return value
        raise ValueError(f"extra_response must be true or a JSON object or array, got {value!r}")
    if name == "raw_gzip_body":
        if value is None or value is False:
            return None
        if isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value)
        if isinstance(value, str):
            try:
                return base64.b64decode(value, validate=True)
            except ValueError:
                raise ValueError("raw_gzip_body as text must be base64") from None
        if isinstance(value, dict) and set(value) == {"bomb"}:
            return gzip_bomb(value["bomb"])
        raise ValueError(f"raw_gzip_body must be bytes, base64 text or {{'bomb': size}}, got {type(value).__name__}")
    raise ValueError(f"unknown rule action {name!r}")


def describe(actions: dict[str, Any]) -> dict[str, Any]:
    out = dict(actions)
    if "raw_gzip_body" in out:
        out["raw_gzip_body"] = {"bytes": len(out["raw_gzip_body"])}
    return out


def _status_line(status: int) -> str:
    try:
        return f"HTTP/1.1 {status} {HTTPStatus(status).phrase}"
    except ValueError:
        return f"HTTP/1.1 {status} Unknown"


def _raw_response(status: int, headers: dict[str, str], body: bytes) -> bytes:
    lines = [_status_line(status)]
    lines += [f"{k}: {v}" for k, v in headers.items() if k.lower() != "content-length"]
    lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


async def deliver(
    request: web.Request,
    status: int,
    headers: dict[str, str],
    body: bytes,
    actions: dict[str, Any],
    pause: Callable[[float], Awaitable[bool]],
) -> web.StreamResponse | None:
    """Writes the answer; None when the connection is to be closed now (a cut
    body, or the proxy stopping mid-trickle). ``pause(seconds)`` sleeps and
    tells whether the proxy stopped meanwhile."""
    cut = actions.get("truncate_body")
    trickle = actions.get("trickle")
    extra = actions.get("extra_response")
    if cut is None and trickle is None and extra is None:
        return web.Response(status=status, body=body, headers=headers)
    if isinstance(cut, float):
        cut = int(len(body) * cut)
    data = body if cut is None else body[: min(cut, len(body))]

    response = web.StreamResponse(status=status, headers=headers)
    response.content_length = len(body)  # the full length, also when cut short
    await response.prepare(request)  # sends the headers
    if trickle is None:
        await response.write(data)
    else:
        step, interval = trickle["bytes"], trickle["interval_ms"] / 1000.0
        for start in range(0, len(data), step):
            if start and await pause(interval):
                return None
            await response.write(data[start : start + step])
    if cut is not None:
        return None
    await response.write_eof()
    if extra is not None and request.transport is not None and not request.transport.is_closing():
        if extra is True:
            extra_bytes = _raw_response(status, headers, body)
        else:
            extra_bytes = _raw_response(200, {"Content-Type": "application/json"}, json.dumps(extra).encode())
        request.transport.write(extra_bytes)
    return response
