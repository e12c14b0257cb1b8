"""A pacing relay, run as a child process of a worker: JSON-RPC requests to
http://127.0.0.1:PORT/SECRET/INDEX go to upstream endpoint INDEX no faster than
the rate it was given, counted in JSON-RPC calls (a batch array counts each
call). Any other path is refused with 403: the port is open to every local
user, the secret only to the process that started the relay.

It is a process of its own because the module's stream entry blocks the
interpreter while it connects: a relay inside the same interpreter would not
answer then.

Each request gets the relay's answer within a budget a little shorter than
the client's own request timeout: the endpoint's answer (status, Retry-After
and all), 429 with Retry-After when its turn would come too late to leave the
endpoint time to answer, or 504 when the endpoint took too long.

Protocol on standard input, one JSON object a line: the first is
{"upstreams": [...], "rate": R, "token": SECRET, "budget": SECONDS}; later
ones {"rate": R} change the rate. The relay prints its port on standard output
once it listens ("error: ..." if it cannot start), and exits when its standard
input closes (its parent ended, however it ended). It writes nothing else:
its messages could name the endpoints."""

from __future__ import annotations

import asyncio
import hmac
import json
import math
import socket
import sys

try:
    import aiohttp
    from aiohttp import web
except ImportError:  # said on standard output by main()
    aiohttp = None  # type: ignore[assignment]

# Headers the relay passes on; everything else (Host, Content-Length, hop-by-hop
# headers) is the relay's own business on each side.
_REQUEST_HEADERS = ("Content-Type", "Accept", "Accept-Encoding", "Authorization")
_ANSWER_HEADERS = ("Content-Type", "Content-Encoding", "Retry-After")
# A request waits for its turn only while at least this part of the budget is
# left for the endpoint's answer.
_UPSTREAM_SHARE = 0.5


class Pacer:
    """Spaces calls evenly at `rate` per second: in any window of t seconds at
    most rate * t + 1 calls start."""

    def __init__(self, rate: float) -> None:
        self.interval = 1.0 / rate
        self._next = 0.0

    def set_rate(self, rate: float) -> None:
        self.interval = 1.0 / rate

    def delay(self) -> float:
        """Seconds until the next call may start."""
        return max(0.0, self._next - asyncio.get_running_loop().time())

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
    except (ValueError, RecursionError):
        return 1
    return max(len(payload), 1) if isinstance(payload, list) else 1


def _plain(status: int, text: str, headers: dict | None = None) -> "web.Response":
    return web.Response(status=status, text=f"relay: {text}\n", headers=headers)


class Relay:
    def __init__(self, upstreams: list[str], rate: float, token: str, budget: float) -> None:
        self.upstreams = upstreams
        self.pacers = [Pacer(rate) for _ in upstreams]
        self.token = token.encode()
        self.budget = budget
        self.session: aiohttp.ClientSession | None = None

    def set_rate(self, rate: float) -> None:
        for pacer in self.pacers:
            pacer.set_rate(rate)

    def _upstream_index(self, path: str) -> "int | web.Response":
        secret, _, index = path.lstrip("/").partition("/")
        if not hmac.compare_digest(secret.encode(), self.token):
            return _plain(403, "forbidden")
        if not index.isdigit() or int(index) >= len(self.upstreams):
            return _plain(404, "no such endpoint")
        return int(index)

    async def handle(self, request: web.Request) -> web.StreamResponse:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.budget
        index = self._upstream_index(request.path)
        if not isinstance(index, int):
            return index
        try:
            body = await request.read()
        except (aiohttp.ClientError, ConnectionError, asyncio.TimeoutError):
            return _plain(400, "request body did not arrive")
        pacer = self.pacers[index]
        wait = pacer.delay()
        if wait > self.budget * (1 - _UPSTREAM_SHARE):
            # Its turn would leave the endpoint too little time: the client backs
            # off and asks again, rather than timing out while the call still
            # goes out later and costs quota.
            return _plain(429, "request rate cap reached", {"Retry-After": str(math.ceil(wait))})
        await pacer.wait(call_count(body))
        headers = {k: request.headers[k] for k in _REQUEST_HEADERS if k in request.headers}
        assert self.session is not None
        timeout = aiohttp.ClientTimeout(total=max(deadline - loop.time(), 0.001))
        out: web.StreamResponse | None = None
        try:
            async with self.session.request(request.method, self.upstreams[index], data=body, headers=headers,
                                            timeout=timeout) as answer:
                out = web.StreamResponse(
                    status=answer.status, reason=answer.reason,
                    headers={k: answer.headers[k] for k in _ANSWER_HEADERS if k in answer.headers},
                )
                await out.prepare(request)
                async for chunk in answer.content.iter_chunked(1 << 16):
                    await out.write(chunk)
                await out.write_eof()
                return out
        except asyncio.TimeoutError:
            if out is not None:
                raise  # the answer was under way: the cut body tells the client
            return _plain(504, f"the endpoint did not answer within {self.budget:g} s")
        except (aiohttp.ClientError, ValueError, OSError) as error:
            if out is not None:
                raise
            # The client sees a failed endpoint, as it would without the relay;
            # the text names no URL.
            return _plain(502, f"upstream failed: {type(error).__name__}")


async def _serve(first: dict) -> None:
    relay = Relay(list(first["upstreams"]), float(first["rate"]), str(first["token"]), float(first["budget"]))
    # Answers pass through untouched, compressed or not: the client inflates them.
    relay.session = aiohttp.ClientSession(auto_decompress=False)
    app = web.Application(client_max_size=64 << 20)
    app.router.add_route("*", "/{tail:.*}", relay.handle)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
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
    try:
        if aiohttp is None:
            raise RuntimeError("the pacing relay needs aiohttp: pip install quorvane[dask]")
        first = json.loads(sys.stdin.readline())
        asyncio.run(_serve(first))
    except Exception as error:  # noqa: BLE001 - reported to the parent, which masks it
        print(f"error: {type(error).__name__}: {error}", flush=True)


if __name__ == "__main__":
    main()
