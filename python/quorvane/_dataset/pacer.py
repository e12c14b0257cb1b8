"""A pacing relay, run as a child process of a worker: JSON-RPC requests to
http://127.0.0.1:PORT/INDEX go to upstream endpoint INDEX no faster than the
rate it was given, counted in JSON-RPC calls (a batch array counts each call).

It is a process of its own because the module's stream entry blocks the
interpreter while it connects: a relay inside the same interpreter would not
answer then.

Protocol on standard input, one JSON object a line: the first is
{"upstreams": [...], "rate": R}; later ones {"rate": R} change the rate. The
relay prints its port on standard output once it listens, and exits when its
standard input closes (its parent ended, however it ended)."""

from __future__ import annotations

import asyncio
import json
import socket
import sys

import aiohttp
from aiohttp import web

# Headers the relay passes on; everything else (Host, Content-Length, hop-by-hop
# headers) is the relay's own business on each side.
_REQUEST_HEADERS = ("Content-Type", "Accept", "Accept-Encoding", "Authorization")
_ANSWER_HEADERS = ("Content-Type", "Content-Encoding")
_UPSTREAM_TIMEOUT = aiohttp.ClientTimeout(total=120)


class Pacer:
    """Spaces calls evenly at `rate` per second: in any window of t seconds at
    most rate * t + 1 calls start."""

    def __init__(self, rate: float) -> None:
        self.interval = 1.0 / rate
        self._next = 0.0

    def set_rate(self, rate: float) -> None:
        self.interval = 1.0 / rate

    async def wait(self, calls: int) -> None:
        loop = asyncio.get_running_loop()
        now = loop.time()
        slot = max(now, self._next)
        self._next = slot + calls * self.interval
        if slot > now:
            await asyncio.sleep(slot - now)


def call_count(body: bytes) -> int:
    try:
        payload = json.loads(body)
    except ValueError:
        return 1
    return max(len(payload), 1) if isinstance(payload, list) else 1


class Relay:
    def __init__(self, upstreams: list[str], rate: float) -> None:
        self.upstreams = upstreams
        self.pacers = [Pacer(rate) for _ in upstreams]
        self.session: aiohttp.ClientSession | None = None

    def set_rate(self, rate: float) -> None:
        for pacer in self.pacers:
            pacer.set_rate(rate)

    async def handle(self, request: web.Request) -> web.StreamResponse:
        try:
            index = int(request.match_info["index"])
            upstream = self.upstreams[index]
        except (ValueError, IndexError):
            return web.Response(status=404, text="no such endpoint\n")
        body = await request.read()
        await self.pacers[index].wait(call_count(body))
        headers = {k: request.headers[k] for k in _REQUEST_HEADERS if k in request.headers}
        assert self.session is not None
        try:
            async with self.session.request(request.method, upstream, data=body, headers=headers) as answer:
                out = web.StreamResponse(
                    status=answer.status, reason=answer.reason,
                    headers={k: answer.headers[k] for k in _ANSWER_HEADERS if k in answer.headers},
                )
                await out.prepare(request)
                async for chunk in answer.content.iter_chunked(1 << 16):
                    await out.write(chunk)
                await out.write_eof()
                return out
        except (aiohttp.ClientError, asyncio.TimeoutError) as error:
            # The client sees a failed endpoint, as it would without the relay.
            return web.Response(status=502, text=f"relay: upstream failed: {type(error).__name__}\n")


async def _serve(first: dict) -> None:
    relay = Relay(list(first["upstreams"]), float(first["rate"]))
    # Answers pass through untouched, compressed or not: the client inflates them.
    relay.session = aiohttp.ClientSession(timeout=_UPSTREAM_TIMEOUT, auto_decompress=False)
    app = web.Application(client_max_size=64 << 20)
    app.router.add_route("*", "/{index}", relay.handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    await web.SockSite(runner, sock).start()
    print(sock.getsockname()[1], flush=True)

    loop = asyncio.get_running_loop()
    try:
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break
            try:
                relay.set_rate(float(json.loads(line)["rate"]))
            except (ValueError, KeyError, TypeError, ZeroDivisionError):
                pass
    finally:
        await runner.cleanup()
        await relay.session.close()


def main() -> None:
    first = json.loads(sys.stdin.readline())
    asyncio.run(_serve(first))


if __name__ == "__main__":
    main()
