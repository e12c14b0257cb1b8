"""Tests of the fault-injecting JSON-RPC proxy, against a small canned upstream
or, where real logs, blocks and Multicall3 matter, the session devnet; they
use plain HTTP clients, never the extension module."""

from __future__ import annotations

import asyncio
import gzip
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path
from urllib.parse import urlsplit

import aiohttp
import pytest
from aiohttp import web

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.devnet.fault_proxy import MULTICALL3_ADDRESS, FaultProxy, gzip_bomb  # noqa: E402

TOKEN_A = "0x1111111111111111111111111111111111111111"
TOKEN_B = "0x2222222222222222222222222222222222222222"
POOL = "0xAbCdEf0000000000000000000000000000000001"

LIMIT_ERROR = {"code": -32005, "message": "query returned more than 10000 results"}
ADDRESS_ERROR = {"code": -32701, "message": "Please specify an address in your request"}


# --------------------------------------------------------------- upstream


class CannedUpstream:
    """A JSON-RPC server with fixed answers, on its own loop thread.

    Batches are answered in reverse order, as servers may, so the proxy has to
    pair answers with calls by id.  Every body it receives is kept, to show
    what the proxy forwarded and what it held back."""

    def __init__(self) -> None:
        self.received: list = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._runner: web.AppRunner | None = None
        self.url = asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(30)

    async def _start(self) -> str:
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_post("/", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        await web.TCPSite(self._runner, "127.0.0.1", 0).start()
        return f"http://127.0.0.1:{self._runner.addresses[0][1]}/"

    def stop(self) -> None:
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()

    def forwarded_calls(self) -> list[dict]:
        with self._lock:
            out = []
            for body in self.received:
                out.extend(body if isinstance(body, list) else [body])
            return out

    def clear(self) -> None:
        with self._lock:
            self.received.clear()

    async def _handle(self, request: web.Request) -> web.Response:
        raw = await request.read()
        try:
            payload = json.loads(raw)
        except ValueError:
            payload = None
        with self._lock:
            self.received.append(raw if payload is None else payload)
        if payload is None:
            return web.Response(status=400, text="parse error")
        if isinstance(payload, list):
            return web.json_response([self._answer(c) for c in reversed(payload)])
        return web.json_response(self._answer(payload))

    @staticmethod
    def _answer(call: dict) -> dict:
        method, params = call.get("method"), call.get("params") or []
        if method == "eth_blockNumber":
            result = "0x10"
        elif method == "eth_chainId":
            result = "0x7a69"
        elif method == "eth_call":
            # The answer names the target, so a mix-up between calls shows.
            result = "0x" + params[0]["to"][2:].lower().rjust(64, "0")
        elif method == "eth_getLogs":
            start = int(params[0].get("fromBlock", "0x1"), 16)
            result = [
                {"blockNumber": hex(start), "logIndex": "0x0", "address": POOL.lower()},
                {"blockNumber": hex(start), "logIndex": "0x1", "address": POOL.lower()},
            ]
        else:
            return {"jsonrpc": "2.0", "id": call.get("id"), "error": {"code": -32601, "message": "no such method"}}
        return {"jsonrpc": "2.0", "id": call.get("id"), "result": result}


@pytest.fixture(scope="module")
def upstream():
    server = CannedUpstream()
    yield server
    server.stop()


@pytest.fixture
def proxy(upstream):
    upstream.clear()
    p = FaultProxy.start_in_thread(upstream.url)
    yield p
    p.stop_in_thread()


# ----------------------------------------------------------------- client


class Reply:
    def __init__(self, status: int, headers: http.client.HTTPMessage, body: bytes):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


def call(method: str, params: list | None = None, id: int = 1) -> dict:
    return {"jsonrpc": "2.0", "id": id, "method": method, "params": params or []}


def eth_call(to: str, id: int = 1) -> dict:
    return call("eth_call", [{"to": to, "data": "0x70a08231"}, "latest"], id)


def get_logs(id: int = 1, **flt) -> dict:
    return call("eth_getLogs", [{"fromBlock": "0x5", "toBlock": "0x6", "address": POOL, **flt}], id)


def connect(url: str, timeout: float = 10, context: ssl.SSLContext | None = None) -> http.client.HTTPConnection:
    parts = urlsplit(url)
    if parts.scheme == "https":
        return http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout, context=context)
    return http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)


def send(conn: http.client.HTTPConnection, payload, headers: dict | None = None, path: str = "/") -> Reply:
    body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    # Exactly the headers given: http.client would add Accept-Encoding itself.
    conn.putrequest("POST", path, skip_accept_encoding=True)
    all_headers = {"Content-Type": "application/json", "Content-Length": str(len(body)), **(headers or {})}
    for name, value in all_headers.items():
        conn.putheader(name, value)
    conn.endheaders(body)
    resp = conn.getresponse()
    return Reply(resp.status, resp.headers, resp.read())


def post(url: str, payload, headers: dict | None = None, timeout: float = 10, path: str = "/", **kw) -> Reply:
    conn = connect(url, timeout, **kw)
    try:
        return send(conn, payload, headers, path)
    finally:
        conn.close()


def control(proxy: FaultProxy, verb: str, action: str, payload=None) -> Reply:
    conn = connect(proxy.url)
    try:
        body = None if payload is None else json.dumps(payload).encode()
        conn.request(verb, f"/__proxy/{action}", body, {"Content-Type": "application/json"})
        resp = conn.getresponse()
        return Reply(resp.status, resp.headers, resp.read())
    finally:
        conn.close()


def by_id(answers: list[dict]) -> dict:
    return {a["id"]: a for a in answers}


def word(address: str) -> str:
    return "0x" + address[2:].lower().rjust(64, "0")


# ----------------------------------------------------------- pass-through


class TestPassThrough:
    def test_single_call(self, proxy, upstream):
        reply = post(proxy.url, call("eth_blockNumber", id=7))
        assert reply.status == 200
        assert reply.json() == {"jsonrpc": "2.0", "id": 7, "result": "0x10"}
        assert upstream.forwarded_calls() == [call("eth_blockNumber", id=7)]

    def test_batch(self, proxy, upstream):
        batch = [call("eth_blockNumber", id=1), eth_call(TOKEN_A, id=2), eth_call(TOKEN_B, id=3), get_logs(id=4)]
        reply = post(proxy.url, batch)
        assert reply.status == 200
        answers = by_id(reply.json())
        assert answers[1]["result"] == "0x10"
        assert answers[2]["result"] == word(TOKEN_A)
        assert answers[3]["result"] == word(TOKEN_B)
        assert len(answers[4]["result"]) == 2
        assert upstream.received == [batch]

    def test_any_path_is_json_rpc(self, proxy):
        reply = post(proxy.url, call("eth_chainId"), path="/v3/some-key")
        assert reply.json()["result"] == "0x7a69"

    def test_keep_alive_connection_is_reused(self, proxy):
        conn = connect(proxy.url)
        try:
            for i in range(5):
                assert send(conn, call("eth_blockNumber", id=i)).json()["id"] == i
        finally:
            conn.close()
        counters = proxy.counters()
        assert counters["http_requests"] == 5
        assert counters["connections"] == 1

    def test_many_concurrent_clients(self, proxy):
        targets = [f"0x{i:040x}" for i in range(1, 41)]

        async def one(session: aiohttp.ClientSession, i: int, to: str):
            async with session.post(proxy.url, json=eth_call(to, id=i)) as resp:
                return await resp.json()

        async def run():
            # One session per client, so each is its own connection.
            sessions = [aiohttp.ClientSession() for _ in targets]
            try:
                return await asyncio.gather(*(one(s, i, to) for i, (s, to) in enumerate(zip(sessions, targets))))
            finally:
                await asyncio.gather(*(s.close() for s in sessions))

        answers = asyncio.run(run())
        assert [a["result"] for a in answers] == [word(t) for t in targets]
        counters = proxy.counters()
        assert counters["methods"] == {"eth_call": len(targets)}
        assert counters["eth_call_to"] == {t: 1 for t in targets}
        assert counters["connections"] == len(targets)

    def test_non_json_body_goes_up_as_is(self, proxy, upstream):
        reply = post(proxy.url, b"not json")
        assert (reply.status, reply.body) == (400, b"parse error")
        assert upstream.received == [b"not json"]
        assert proxy.counters()["http_requests"] == 1

    def test_upstream_down_is_a_502(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead = f"http://127.0.0.1:{s.getsockname()[1]}/"
        with FaultProxy.start_in_thread(dead) as p:
            reply = post(p.url, call("eth_blockNumber"))
        assert reply.status == 502


# ------------------------------------------------------------------ faults


class TestHttpStatus:
    @pytest.mark.parametrize(
        "status, headers, phrase",
        [(429, {"Retry-After": "2"}, "Too Many Requests"), (503, {}, "Service Unavailable")],
    )
    def test_answers_status_without_forwarding(self, proxy, upstream, status, headers, phrase):
        proxy.set_rule("eth_getLogs", http_status=status, headers=headers)
        reply = post(proxy.url, get_logs())
        assert reply.status == status
        assert phrase in reply.body.decode()
        assert len(reply.body) < 100
        for name, value in headers.items():
            assert reply.headers[name] == value
        assert upstream.received == []
        # Other methods are untouched.
        assert post(proxy.url, call("eth_blockNumber")).status == 200

    def test_one_matching_call_fails_the_whole_batch(self, proxy, upstream):
        proxy.set_rule("eth_getLogs", http_status=429)
        reply = post(proxy.url, [call("eth_blockNumber", id=1), get_logs(id=2)])
        assert reply.status == 429
        assert upstream.received == []

    def test_custom_body(self, proxy):
        proxy.set_rule("*", http_status=200, body="<html>rate limited</html>")
        reply = post(proxy.url, call("eth_blockNumber"))
        assert (reply.status, reply.body) == (200, b"<html>rate limited</html>")

    def test_connection_stays_usable_after_a_status_fault(self, proxy):
        proxy.set_rule("eth_blockNumber", http_status=503, fail_first=1)
        conn = connect(proxy.url)
        try:
            assert send(conn, call("eth_blockNumber")).status == 503
            assert send(conn, call("eth_blockNumber")).json()["result"] == "0x10"
        finally:
            conn.close()
        assert proxy.counters()["connections"] == 1


class TestJsonRpcError:
    @pytest.mark.parametrize("error", [LIMIT_ERROR, ADDRESS_ERROR, {**LIMIT_ERROR, "data": {"max": 10000}}])
    def test_single_call(self, proxy, upstream, error):
        proxy.set_rule("eth_getLogs", jsonrpc_error=error)
        reply = post(proxy.url, get_logs(id=42))
        assert reply.status == 200
        assert reply.json() == {"jsonrpc": "2.0", "id": 42, "error": error}
        assert upstream.received == []

    def test_only_the_matching_batch_element_fails(self, proxy, upstream):
        proxy.set_rule("eth_getLogs", jsonrpc_error=LIMIT_ERROR)
        batch = [call("eth_blockNumber", id=1), get_logs(id=2), eth_call(TOKEN_A, id="three")]
        answers = post(proxy.url, batch).json()
        assert [a["id"] for a in answers] == [1, 2, "three"]  # request order
        assert answers[0]["result"] == "0x10"
        assert answers[1] == {"jsonrpc": "2.0", "id": 2, "error": LIMIT_ERROR}
        assert answers[2]["result"] == word(TOKEN_A)
        assert upstream.received == [[batch[0], batch[2]]]

    def test_whole_batch_failing_is_not_forwarded(self, proxy, upstream):
        proxy.set_rule("*", jsonrpc_error=ADDRESS_ERROR)
        answers = post(proxy.url, [get_logs(id=1), get_logs(id=2)]).json()
        assert [a["error"] for a in answers] == [ADDRESS_ERROR, ADDRESS_ERROR]
        assert upstream.received == []


class TestMatch:
    @pytest.mark.parametrize(
        "method, match, request_call, hit",
        [
            ("eth_call", {"to": TOKEN_A}, eth_call(TOKEN_A), True),
            ("eth_call", {"to": TOKEN_A.upper().replace("0X", "0x")}, eth_call(TOKEN_A), True),
            ("eth_call", {"to": MULTICALL3_ADDRESS}, eth_call("0xcA11bde05977b3631167028862bE2a173976CA11"), True),
            ("eth_call", {"to": TOKEN_A}, eth_call(TOKEN_B), False),
            ("eth_call", {"to": [TOKEN_A, TOKEN_B]}, eth_call(TOKEN_B), True),
            ("eth_getLogs", {"fromBlock": "0x5"}, get_logs(), True),
            ("eth_getLogs", {"fromBlock": 5, "toBlock": "0x06"}, get_logs(), True),
            ("eth_getLogs", {"fromBlock": "0x6"}, get_logs(), False),
            ("eth_getLogs", {"toBlock": "latest"}, get_logs(toBlock="LATEST"), True),
            ("eth_getLogs", {"address": POOL.lower()}, get_logs(), True),
            ("eth_getLogs", {"address": POOL}, get_logs(address=[TOKEN_A, POOL.lower()]), True),
            ("eth_getLogs", {"address": POOL}, get_logs(address=[TOKEN_A]), False),
            ("eth_getLogs", {"address": POOL}, call("eth_getLogs", [{"fromBlock": "0x5"}]), False),
            ("eth_getLogs", {"address": None}, call("eth_getLogs", [{"fromBlock": "0x5"}]), True),
            ("eth_getBlockByNumber", {"0": "0x10"}, call("eth_getBlockByNumber", ["0x10", False]), True),
            ("eth_getBlockByNumber", {"0": "0x10"}, call("eth_getBlockByNumber", ["0x11", False]), False),
        ],
    )
    def test_params_predicate(self, proxy, method, match, request_call, hit):
        proxy.set_rule(method, match=match, jsonrpc_error=ADDRESS_ERROR)
        answer = post(proxy.url, request_call).json()
        assert ("error" in answer and answer["error"] == ADDRESS_ERROR) == hit

    def test_only_the_matching_target_fails_in_a_batch(self, proxy):
        proxy.set_rule("eth_call", match={"to": TOKEN_B}, jsonrpc_error={"code": 3, "message": "execution reverted"})
        answers = by_id(post(proxy.url, [eth_call(TOKEN_A, 1), eth_call(TOKEN_B, 2), eth_call(TOKEN_A, 3)]).json())
        assert answers[1]["result"] == answers[3]["result"] == word(TOKEN_A)
        assert answers[2]["error"]["message"] == "execution reverted"

    def test_most_specific_rule_wins(self, proxy):
        proxy.set_rule("*", jsonrpc_error={"code": 1, "message": "any"})
        proxy.set_rule("eth_call", jsonrpc_error={"code": 2, "message": "eth_call"})
        proxy.set_rule("eth_call", match={"to": TOKEN_A}, jsonrpc_error={"code": 3, "message": "token a"})
        proxy.set_default(http_status=503)
        batch = [eth_call(TOKEN_A, 1), eth_call(TOKEN_B, 2), call("eth_chainId", id=3)]
        codes = {a["id"]: a["error"]["code"] for a in post(proxy.url, batch).json()}
        assert codes == {1: 3, 2: 2, 3: 1}

    def test_same_method_and_match_replaces(self, proxy):
        proxy.set_rule("eth_blockNumber", http_status=503)
        proxy.set_rule("eth_blockNumber", http_status=429)
        assert post(proxy.url, call("eth_blockNumber")).status == 429
        assert len(proxy.rules()["rules"]) == 1
        assert proxy.remove_rule("eth_blockNumber")
        assert post(proxy.url, call("eth_blockNumber")).status == 200


class TestConnectionFaults:
    def test_drop_closes_without_answer(self, proxy, upstream):
        proxy.set_rule("eth_blockNumber", drop=True, fail_first=1)
        conn = connect(proxy.url)
        try:
            with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
                send(conn, call("eth_blockNumber"))
        finally:
            conn.close()
        assert upstream.received == []
        assert post(proxy.url, call("eth_blockNumber")).json()["result"] == "0x10"

    def test_silence_until_the_client_gives_up(self, proxy, upstream):
        proxy.set_rule("eth_getLogs", silence=True)
        with pytest.raises(TimeoutError):
            post(proxy.url, get_logs(), timeout=0.5)
        assert upstream.received == []
        # The proxy keeps serving others meanwhile, and the silent call is counted.
        assert post(proxy.url, call("eth_blockNumber")).status == 200
        assert proxy.counters()["methods"] == {"eth_getLogs": 1, "eth_blockNumber": 1}

    def test_silence_ends_when_the_proxy_stops(self, upstream):
        proxy = FaultProxy.start_in_thread(upstream.url)
        proxy.set_default(silence=True)
        outcome: list = []

        def client():
            try:
                outcome.append(post(proxy.url, call("eth_blockNumber"), timeout=60))
            except Exception as exc:  # noqa: BLE001 - the failure is the point
                outcome.append(exc)

        thread = threading.Thread(target=client)
        thread.start()
        deadline = time.monotonic() + 10
        while proxy.counters()["http_requests"] == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        proxy.stop_in_thread()
        thread.join(30)
        assert not thread.is_alive()
        assert len(outcome) == 1 and isinstance(outcome[0], (http.client.RemoteDisconnected, ConnectionError))

    def test_latency(self, proxy):
        proxy.set_rule("eth_blockNumber", latency_ms=300)
        started = time.monotonic()
        assert post(proxy.url, call("eth_blockNumber")).json()["result"] == "0x10"
        assert time.monotonic() - started >= 0.25


class TestFailFirst:
    @pytest.mark.parametrize(
        "actions",
        [
            {"http_status": 503},
            {"jsonrpc_error": LIMIT_ERROR},
            {"drop": True},
        ],
        ids=["status", "jsonrpc-error", "drop"],
    )
    def test_fault_then_success(self, proxy, actions):
        proxy.set_rule("eth_getLogs", fail_first=2, **actions)
        outcomes = []
        for _ in range(4):
            try:
                reply = post(proxy.url, get_logs())
                outcomes.append(reply.status == 200 and "result" in reply.json())
            except (http.client.RemoteDisconnected, ConnectionError):
                outcomes.append(False)
        assert outcomes == [False, False, True, True]
        assert proxy.rules()["rules"][0]["fired"] == 2
        assert proxy.counters()["faults"] == {"eth_getLogs": 2}

    def test_counts_batch_elements(self, proxy):
        proxy.set_rule("eth_getLogs", jsonrpc_error=LIMIT_ERROR, fail_first=2)
        answers = post(proxy.url, [get_logs(id=i) for i in range(3)]).json()
        assert ["error" in a for a in answers] == [True, True, False]

    def test_counter_is_per_rule_and_restarts_on_replace(self, proxy):
        proxy.set_rule("eth_getLogs", http_status=503, fail_first=1)
        proxy.set_rule("eth_call", http_status=429, fail_first=1)
        assert post(proxy.url, get_logs()).status == 503
        assert post(proxy.url, eth_call(TOKEN_A)).status == 429
        assert post(proxy.url, get_logs()).status == 200
        proxy.set_rule("eth_getLogs", http_status=503, fail_first=1)
        assert post(proxy.url, get_logs()).status == 503


class TestAnswerRewriting:
    def test_duplicate_logs(self, proxy):
        proxy.set_rule("eth_getLogs", duplicate_logs=True)
        plain = post(proxy.url, [call("eth_blockNumber", id=1), get_logs(id=2)]).json()
        assert by_id(plain)[1]["result"] == "0x10"
        logs = by_id(plain)[2]["result"]
        assert len(logs) == 4
        assert logs[0] == logs[1] and logs[2] == logs[3] and logs[0] != logs[2]

    def test_duplicate_logs_on_single_call_and_only_for_logs(self, proxy):
        proxy.set_rule("*", duplicate_logs=True)
        assert len(post(proxy.url, get_logs()).json()["result"]) == 4
        assert post(proxy.url, call("eth_blockNumber")).json()["result"] == "0x10"

    @pytest.mark.parametrize(
        "mode, accept, compressed",
        [
            (True, "gzip, deflate", True),
            (True, "deflate, gzip;q=0.5", True),
            (True, None, False),
            (True, "identity", False),
            (True, "gzip;q=0", False),
            ("force", None, True),
            (False, "gzip", False),
        ],
    )
    def test_gzip(self, proxy, mode, accept, compressed):
        proxy.set_rule("eth_getLogs", gzip=mode)
        headers = {"Accept-Encoding": accept} if accept else {}
        reply = post(proxy.url, [get_logs(id=1), call("eth_blockNumber", id=2)], headers=headers)
        assert reply.status == 200
        if compressed:
            assert reply.headers["Content-Encoding"] == "gzip"
            body = gzip.decompress(reply.body)
        else:
            assert reply.headers.get("Content-Encoding") is None
            body = reply.body
        assert by_id(json.loads(body))[2]["result"] == "0x10"

    def test_gzip_with_other_rewrites(self, proxy):
        proxy.set_rule("eth_getLogs", duplicate_logs=True, gzip="force")
        reply = post(proxy.url, get_logs())
        assert len(json.loads(gzip.decompress(reply.body))["result"]) == 4

    def test_gzip_round_trip_through_a_decoding_client(self, proxy):
        proxy.set_default(gzip=True)

        async def run():
            async with aiohttp.ClientSession() as session:
                async with session.post(proxy.url, json=get_logs(id=5)) as resp:
                    return resp.headers.get("Content-Encoding"), await resp.json()

        encoding, answer = asyncio.run(run())
        assert encoding == "gzip"
        assert answer["id"] == 5 and len(answer["result"]) == 2


class TestDefault:
    def test_dead_endpoint_and_recovery(self, proxy, upstream):
        proxy.set_default(silence=True)
        for payload in (call("eth_blockNumber"), [call("eth_chainId")], b"garbage"):
            with pytest.raises(TimeoutError):
                post(proxy.url, payload, timeout=0.3)
        assert upstream.received == []
        proxy.set_default()
        assert post(proxy.url, call("eth_blockNumber")).status == 200

    def test_pass_through_rule_shields_a_method(self, proxy):
        proxy.set_default(http_status=503)
        proxy.set_rule("eth_chainId")
        assert post(proxy.url, call("eth_chainId")).status == 200
        assert post(proxy.url, call("eth_blockNumber")).status == 503

    def test_clear_rules_removes_rules_and_default(self, proxy):
        proxy.set_default(http_status=503)
        proxy.set_rule("eth_chainId", http_status=429)
        proxy.clear_rules()
        assert proxy.rules() == {"rules": [], "default": None}
        assert post(proxy.url, [call("eth_chainId", id=1), call("eth_blockNumber", id=2)]).status == 200

    @pytest.mark.parametrize(
        "actions",
        [
            {"latency": 5},
            {"http_status": 99},
            {"http_status": "429"},
            {"jsonrpc_error": {"message": "no code"}},
            {"jsonrpc_error": {"code": "x", "message": "m"}},
            {"fail_first": -1},
            {"gzip": "yes"},
            {"drop": 1},
            {"latency_ms": -1},
            {"body": "needs a status"},
            {"drop_logs": 0},
            {"drop_logs": "some"},
            {"reorder_logs": "sideways"},
            {"removed_logs": [1.5]},
            {"shift_logs": "ten"},
            {"log_address": "0x12"},
            {"log_topic0": TOKEN_A},
            {"null_field": []},
            {"chain_id": -1},
            {"wrong_id": 1.5},
            {"head_lag": -3},
            {"empty_logs": "yes"},
            {"log_limit": {"style": "results", "max_blocks": 10}},
            {"log_limit": {"style": "nope", "max_results": 10}},
            {"log_limit": {"style": "range", "max_blocks": 0}},
            {"truncate_body": 1.5},
            {"trickle": {"bytes": 0}},
            {"trickle": {"pause": 3}},
            {"extra_response": "text"},
            {"raw_gzip_body": "not base64!"},
        ],
    )
    def test_bad_actions_are_refused(self, proxy, actions):
        with pytest.raises(ValueError):
            proxy.set_rule("eth_call", **actions)
        with pytest.raises(ValueError):
            proxy.set_default(**actions)
        assert proxy.rules() == {"rules": [], "default": None}


# ---------------------------------------------------------------- counters


class TestCounters:
    def test_counts_calls_and_targets(self, proxy):
        # Three token calls batched through Multicall3 show as one eth_call to it.
        post(proxy.url, [call("eth_blockNumber", id=1), eth_call(MULTICALL3_ADDRESS.upper().replace("0X", "0x"), 2)])
        post(proxy.url, eth_call(TOKEN_A))
        post(proxy.url, [get_logs(id=1), get_logs(id=2), eth_call(TOKEN_A, 3)])
        assert proxy.counters() == {
            "http_requests": 3,
            "batch_requests": 2,
            "connections": 3,
            "methods": {"eth_blockNumber": 1, "eth_call": 3, "eth_getLogs": 2},
            "eth_call_to": {MULTICALL3_ADDRESS: 1, TOKEN_A: 2},
            "faults": {},
            "abandoned": 0,
        }

    def test_faulted_calls_are_counted_too(self, proxy):
        proxy.set_rule("eth_getLogs", http_status=429)
        proxy.set_rule("eth_call", jsonrpc_error=LIMIT_ERROR)
        post(proxy.url, [get_logs(id=1), call("eth_blockNumber", id=2)])
        post(proxy.url, eth_call(TOKEN_B))
        counters = proxy.counters()
        assert counters["methods"] == {"eth_getLogs": 1, "eth_blockNumber": 1, "eth_call": 1}
        assert counters["eth_call_to"] == {TOKEN_B: 1}
        assert counters["faults"] == {"eth_getLogs": 1, "eth_call": 1}

    def test_request_log_in_order_grouped_by_http_request(self, proxy):
        post(proxy.url, call("eth_chainId"))
        post(proxy.url, [eth_call(TOKEN_A, 1), get_logs(id=2)])
        assert proxy.requests() == [
            {"method": "eth_chainId", "params": [], "http_request": 1},
            {"method": "eth_call", "params": eth_call(TOKEN_A)["params"], "http_request": 2},
            {"method": "eth_getLogs", "params": get_logs()["params"], "http_request": 2},
        ]

    def test_request_log_is_bounded_and_keeps_the_newest(self, proxy):
        post(proxy.url, [call("eth_chainId", id=i) for i in range(10)], timeout=60)
        post(proxy.url, [call("eth_blockNumber", id=i) for i in range(10_000)], timeout=60)
        log = proxy.requests()
        assert len(log) == 10_000
        assert {entry["method"] for entry in log} == {"eth_blockNumber"}
        assert proxy.counters()["methods"] == {"eth_chainId": 10, "eth_blockNumber": 10_000}

    def test_reset(self, proxy):
        proxy.set_rule("eth_chainId", http_status=503, fail_first=1)
        post(proxy.url, [call("eth_chainId", id=1)])
        proxy.reset_counters()
        assert proxy.counters() == {
            "http_requests": 0,
            "batch_requests": 0,
            "connections": 0,
            "methods": {},
            "eth_call_to": {},
            "faults": {},
            "abandoned": 0,
        }
        assert proxy.requests() == []
        # Rules and their fail_first counts survive a counter reset.
        assert post(proxy.url, call("eth_chainId")).status == 200


# ------------------------------------------------------------- control API


class TestControlApi:
    def test_drives_rules_and_reads_counters(self, proxy, upstream):
        first = {"method": "eth_getLogs", "jsonrpc_error": LIMIT_ERROR, "fail_first": 1}
        assert control(proxy, "POST", "rules", first).json() == {"ok": True}
        assert control(
            proxy,
            "POST",
            "rules",
            [
                {"method": "eth_call", "match": {"to": TOKEN_B}, "http_status": 429},
                {"method": "eth_chainId", "latency_ms": 1},
            ],
        ).status == 200
        assert post(proxy.url, get_logs()).json()["error"] == LIMIT_ERROR
        assert post(proxy.url, get_logs()).json()["result"]
        assert post(proxy.url, eth_call(TOKEN_B)).status == 429
        assert post(proxy.url, eth_call(TOKEN_A)).status == 200

        rules = control(proxy, "GET", "rules").json()["rules"]
        assert {r["method"] for r in rules} == {"eth_getLogs", "eth_call", "eth_chainId"}

        counters = control(proxy, "GET", "counters").json()
        assert counters["http_requests"] == 4  # control calls are not counted
        assert counters["methods"] == {"eth_getLogs": 2, "eth_call": 2}
        assert counters["eth_call_to"] == {TOKEN_A: 1, TOKEN_B: 1}
        log = control(proxy, "GET", "requests").json()
        assert [e["method"] for e in log] == ["eth_getLogs", "eth_getLogs", "eth_call", "eth_call"]

        assert control(proxy, "POST", "reset").status == 200
        assert control(proxy, "GET", "counters").json()["http_requests"] == 0
        assert control(proxy, "GET", "requests").json() == []

    def test_default_and_clear(self, proxy):
        assert control(proxy, "POST", "default", {"http_status": 503}).status == 200
        assert post(proxy.url, call("eth_blockNumber")).status == 503
        assert control(proxy, "POST", "default", {}).status == 200
        assert post(proxy.url, call("eth_blockNumber")).status == 200
        control(proxy, "POST", "default", {"http_status": 503})
        control(proxy, "POST", "rules", {"method": "eth_chainId", "http_status": 429})
        assert control(proxy, "POST", "clear").status == 200
        assert control(proxy, "GET", "rules").json() == {"rules": [], "default": None}
        assert post(proxy.url, call("eth_chainId")).status == 200

    @pytest.mark.parametrize(
        "verb, action, payload, status",
        [
            ("POST", "rules", {"method": "eth_call", "bogus": 1}, 400),
            ("POST", "rules", [{"method": "eth_call", "http_status": 503}, {"method": "x", "gzip": "no"}], 400),
            ("POST", "rules", ["not an object"], 400),
            ("POST", "default", {"silence": "yes"}, 400),
            ("GET", "nothing-here", None, 404),
            ("DELETE", "rules", None, 404),
        ],
    )
    def test_bad_requests(self, proxy, verb, action, payload, status):
        reply = control(proxy, verb, action, payload)
        assert reply.status == status
        assert reply.json()["ok"] is False
        # A refused batch of rules sets none of them.
        assert proxy.rules()["rules"] == []

    def test_new_actions_are_set_and_described(self, proxy):
        rules = [
            {
                "method": "eth_getLogs",
                "drop_logs": 2,
                "reorder_logs": {"shuffle": 3},
                "log_limit": {"style": "range", "max_blocks": 50},
            },
            {"method": "eth_blockNumber", "trickle": {"bytes": 4}, "wrong_id": "w", "extra_response": {"id": 0}},
        ]
        assert control(proxy, "POST", "rules", rules).status == 200
        described = {r["method"]: r for r in control(proxy, "GET", "rules").json()["rules"]}
        assert described["eth_getLogs"]["drop_logs"] == 2
        assert described["eth_getLogs"]["reorder_logs"] == {"shuffle": 3}
        assert described["eth_getLogs"]["log_limit"] == {"style": "range", "max_blocks": 50}
        assert described["eth_blockNumber"]["trickle"] == {"bytes": 4, "interval_ms": 50.0}
        assert described["eth_blockNumber"]["wrong_id"] == "w"
        assert len(post(proxy.url, get_logs()).json()["result"]) == 1
        assert post(proxy.url, get_logs(toBlock="0x100")).json()["error"]["message"] == "range 252 exceeds limit of 50"
        bad = [{"method": "eth_call", "head_lag": 2}, {"method": "eth_getLogs", "log_limit": {"style": "range"}}]
        assert control(proxy, "POST", "rules", bad).status == 400
        assert "eth_call" not in {r["method"] for r in proxy.rules()["rules"]}

    def test_malformed_json(self, proxy):
        conn = connect(proxy.url)
        try:
            conn.request("POST", "/__proxy/rules", b"{not json", {"Content-Type": "application/json"})
            assert conn.getresponse().status == 400
        finally:
            conn.close()


# -------------------------------------------------------------------- TLS


@pytest.fixture(scope="class")
def tls_proxy(upstream):
    p = FaultProxy.start_in_thread(upstream.url, tls=True)
    yield p
    p.stop_in_thread()
    assert not os.path.exists(p.cert_path)


class TestTls:
    def test_url_is_https(self, tls_proxy):
        assert tls_proxy.url.startswith("https://localhost:")

    def test_default_verification_refuses_the_certificate(self, tls_proxy):
        with pytest.raises(ssl.SSLCertVerificationError):
            post(tls_proxy.url, call("eth_blockNumber"), context=ssl.create_default_context())

    def test_works_without_verification(self, tls_proxy):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        reply = post(tls_proxy.url, call("eth_blockNumber"), context=context)
        assert reply.json()["result"] == "0x10"

    def test_certificate_is_otherwise_valid(self, tls_proxy):
        # Trusting it explicitly is enough: the refusal above is about trust only.
        context = ssl.create_default_context(cafile=tls_proxy.cert_path)
        reply = post(tls_proxy.url, call("eth_blockNumber"), context=context)
        assert reply.json()["result"] == "0x10"


# -------------------------------------------------------- other interfaces


@pytest.mark.asyncio
async def test_async_api_in_the_callers_loop(upstream):
    upstream.clear()
    async with FaultProxy(upstream.url) as proxy:
        assert proxy.url.startswith("http://127.0.0.1:")
        proxy.set_rule("eth_getLogs", jsonrpc_error=LIMIT_ERROR, fail_first=1)
        async with aiohttp.ClientSession() as session:
            answers = []
            for i in range(2):
                async with session.post(proxy.url, json=get_logs(id=i)) as resp:
                    answers.append(await resp.json())
        assert "error" in answers[0] and "result" in answers[1]
        assert proxy.counters()["methods"] == {"eth_getLogs": 2}
    assert len(upstream.forwarded_calls()) == 1


def test_command_line(upstream):
    env = {**os.environ, "PYTHONUNBUFFERED": "1"}
    proc = subprocess.Popen(
        [sys.executable, "-m", "tests.devnet.fault_proxy", "--upstream", upstream.url],
        cwd=ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline().strip()
        if not line.startswith("PROXY_URL=http://127.0.0.1:"):
            proc.kill()
            pytest.fail(f"unexpected first line {line!r}; stderr: {proc.stderr.read()}")
        url = line.removeprefix("PROXY_URL=")
        assert control_url_counters(url) == 0
        assert post(url, call("eth_blockNumber")).json()["result"] == "0x10"
        assert control_url_counters(url) == 1
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def control_url_counters(url: str) -> int:
    conn = connect(url)
    try:
        conn.request("GET", "/__proxy/counters")
        return json.loads(conn.getresponse().read())["http_requests"]
    finally:
        conn.close()


# ------------------------------------------------- answers from a real chain


@pytest.fixture
def chain(devnet):
    """A proxy in front of the session devnet (real logs, blocks, Multicall3)."""
    p = FaultProxy.start_in_thread(devnet.url)
    yield p
    p.stop_in_thread()


def rpc(url: str, method: str, params: list | None = None, id=1) -> dict:
    """One call's whole answer object."""
    reply = post(url, call(method, params, id))
    assert reply.status == 200, reply.body
    return reply.json()


def swap_range(record: dict) -> dict:
    return {"fromBlock": hex(record["from_block"]), "toBlock": hex(record["to_block"])}


@pytest.fixture(scope="module")
def honest_logs(devnet, devnet_record) -> list[dict]:
    """Every log of the swap range, as the devnet answers (about 190)."""
    logs = devnet.rpc("eth_getLogs", [swap_range(devnet_record)])
    assert len(logs) > 100
    return logs


def key(log: dict) -> tuple:
    return log["blockNumber"], log["logIndex"]


class TestLogRewriting:
    def test_empty_logs_answer_at_once_without_asking_upstream(self, proxy, upstream):
        proxy.set_rule("eth_getLogs", empty_logs=True)
        answers = by_id(post(proxy.url, [get_logs(id=1), call("eth_blockNumber", id=2)]).json())
        assert answers[1]["result"] == []
        assert answers[2]["result"] == "0x10"
        assert upstream.forwarded_calls() == [call("eth_blockNumber", id=2)]

    @pytest.mark.parametrize(
        "selector, kept",
        [
            (3, lambda i, n: (i + 1) % 3 != 0),
            ([0, 5, -1], lambda i, n: i not in (0, 5, n - 1)),
            ("all", lambda i, n: False),
            (True, lambda i, n: False),
        ],
        ids=["every-third", "by-index", "all", "true"],
    )
    def test_drop_logs(self, chain, devnet_record, honest_logs, selector, kept):
        chain.set_rule("eth_getLogs", drop_logs=selector)
        got = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"]
        n = len(honest_logs)
        assert got == [log for i, log in enumerate(honest_logs) if kept(i, n)]

    def test_reorder_logs_reverse(self, chain, devnet_record, honest_logs):
        chain.set_rule("eth_getLogs", reorder_logs="reverse")
        assert rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"] == honest_logs[::-1]

    def test_reorder_logs_shuffle_is_seeded(self, chain, devnet_record, honest_logs):
        orders = []
        for seed in (7, 7, 8):
            chain.set_rule("eth_getLogs", reorder_logs={"shuffle": seed})
            got = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"]
            assert got != honest_logs
            assert sorted(got, key=key) == sorted(honest_logs, key=key)
            orders.append([key(log) for log in got])
        assert orders[0] == orders[1] != orders[2]

    def test_shuffle_never_leaves_two_logs_in_order(self, proxy):
        for seed in range(6):
            proxy.set_rule("eth_getLogs", reorder_logs={"shuffle": seed})
            assert [log["logIndex"] for log in post(proxy.url, get_logs()).json()["result"]] == ["0x1", "0x0"]

    def test_removed_logs(self, chain, devnet_record, honest_logs):
        chain.set_rule("eth_getLogs", removed_logs=[1, 2])
        got = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"]
        assert [i for i, log in enumerate(got) if log["removed"]] == [1, 2]
        assert [key(log) for log in got] == [key(log) for log in honest_logs]

    def test_null_and_delete_a_field_of_each_log(self, chain, devnet_record, honest_logs):
        chain.set_rule("eth_getLogs", null_field="transactionHash", delete_field=["logIndex", "blockTimestamp"])
        got = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"]
        assert len(got) == len(honest_logs)
        for log, honest in zip(got, honest_logs):
            assert log["transactionHash"] is None
            assert "logIndex" not in log and "blockTimestamp" not in log
            assert log["data"] == honest["data"]

    def test_null_field_of_a_transaction_and_a_block(self, chain, honest_logs):
        chain.set_rule("eth_getTransactionByHash", null_field=["blockNumber", "hash"])
        chain.set_rule("eth_getBlockByNumber", delete_field="timestamp")
        tx = rpc(chain.url, "eth_getTransactionByHash", [honest_logs[0]["transactionHash"]])["result"]
        assert tx["blockNumber"] is None and tx["hash"] is None and tx["from"].startswith("0x")
        block = rpc(chain.url, "eth_getBlockByNumber", [honest_logs[0]["blockNumber"], False])["result"]
        assert "timestamp" not in block and block["number"] == honest_logs[0]["blockNumber"]

    def test_null_result_answers_at_once(self, proxy, upstream):
        proxy.set_rule("eth_getTransactionByHash", null_result=True)
        proxy.set_rule("eth_getBlockByNumber", null_result=True)
        batch = [
            call("eth_getTransactionByHash", ["0x" + "ab" * 32], id=1),
            call("eth_getBlockByNumber", ["0x5", True], id=2),
        ]
        answers = by_id(post(proxy.url, batch).json())
        assert answers[1] == {"jsonrpc": "2.0", "id": 1, "result": None}
        assert answers[2] == {"jsonrpc": "2.0", "id": 2, "result": None}
        assert upstream.received == []

    def test_shift_logs_out_of_the_requested_range(self, chain, devnet_record, honest_logs):
        width = devnet_record["to_block"] - devnet_record["from_block"] + 1
        chain.set_rule("eth_getLogs", shift_logs=width)
        got = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"]
        assert len(got) == len(honest_logs)
        assert all(int(log["blockNumber"], 16) > devnet_record["to_block"] for log in got)
        shifts = {int(a["blockNumber"], 16) - int(b["blockNumber"], 16) for a, b in zip(got, honest_logs)}
        assert shifts == {width}

    def test_foreign_address_and_topic0(self, chain, devnet_record):
        pool = list(devnet_record["pools"])[0]
        pool = pool if isinstance(pool, str) else pool["address"]
        flt = {**swap_range(devnet_record), "address": pool}
        honest = rpc(chain.url, "eth_getLogs", [flt])["result"]
        assert honest and {log["address"].lower() for log in honest} == {pool.lower()}
        topic = "0x" + "ee" * 32
        chain.set_rule("eth_getLogs", log_address=TOKEN_A, log_topic0=topic)
        got = rpc(chain.url, "eth_getLogs", [flt])["result"]
        assert len(got) == len(honest)
        for log, before in zip(got, honest):
            assert log["address"] == TOKEN_A and log["address"] != pool.lower()
            assert log["topics"] == [topic, *before["topics"][1:]]


def aggregate3(target: str, *selectors: str) -> str:
    from eth_abi import encode

    calls = [(target, True, bytes.fromhex(sel[2:])) for sel in selectors]
    return "0x82ad56cb" + encode(["(address,bool,bytes)[]"], [calls]).hex()


def aggregate3_answers(result: str) -> list[tuple[bool, int]]:
    from eth_abi import decode

    (answers,) = decode(["(bool,bytes)[]"], bytes.fromhex(result[2:]))
    return [(ok, int.from_bytes(data, "big")) for ok, data in answers]


GET_CHAIN_ID = "0x3408e470"
GET_BLOCK_NUMBER = "0x42cbb15c"


class TestChainId:
    def test_eth_chain_id_and_net_version(self, chain):
        assert rpc(chain.url, "eth_chainId")["result"] == "0x1"
        chain.set_rule("eth_chainId", chain_id=5)
        chain.set_rule("net_version", chain_id="0x89")
        assert rpc(chain.url, "eth_chainId")["result"] == "0x5"
        assert rpc(chain.url, "net_version")["result"] == "137"

    def test_multicall_path_follows_a_rule_on_eth_call_or_any_method(self, chain, devnet, devnet_record):
        mc = devnet_record["multicall3"]
        head = int(devnet.rpc("eth_blockNumber", []), 16)
        ask = [{"to": mc, "data": aggregate3(mc, GET_CHAIN_ID, GET_BLOCK_NUMBER)}, "latest"]
        direct = [{"to": mc, "data": GET_CHAIN_ID}, "latest"]
        assert aggregate3_answers(rpc(chain.url, "eth_call", ask)["result"]) == [(True, 1), (True, head)]

        # A rule on eth_chainId alone leaves the multicall answer true.
        chain.set_rule("eth_chainId", chain_id=10)
        assert aggregate3_answers(rpc(chain.url, "eth_call", ask)["result"])[0] == (True, 1)

        chain.set_rule("*", chain_id=10)
        assert aggregate3_answers(rpc(chain.url, "eth_call", ask)["result"]) == [(True, 10), (True, head)]
        assert int(rpc(chain.url, "eth_call", direct)["result"], 16) == 10
        # Other eth_calls are untouched.
        balance = [{"to": list(devnet_record["tokens"])[0], "data": "0x70a08231" + "00" * 32}, "latest"]
        assert rpc(chain.url, "eth_call", balance)["result"] == devnet.rpc("eth_call", balance)


class TestWrongId:
    def test_single_call(self, proxy):
        proxy.set_rule("eth_blockNumber", wrong_id=True)
        answer = post(proxy.url, call("eth_blockNumber", id=7)).json()
        assert answer["result"] == "0x10" and answer["id"] != 7

    def test_batch_gets_ids_none_of_its_calls_has(self, proxy):
        proxy.set_rule("eth_call", wrong_id=True)
        batch = [call("eth_blockNumber", id=1), eth_call(TOKEN_A, id=2), eth_call(TOKEN_B, id="x")]
        answers = post(proxy.url, batch).json()
        ids = [a["id"] for a in answers]
        assert ids[0] == 1
        assert not {json.dumps(i) for i in ids[1:]} & {json.dumps(c["id"]) for c in batch}
        assert answers[1]["result"] == word(TOKEN_A)

    def test_given_id_also_on_an_answer_the_proxy_made(self, proxy):
        proxy.set_rule("eth_getLogs", wrong_id="other", jsonrpc_error=LIMIT_ERROR)
        assert post(proxy.url, get_logs(id=3)).json() == {"jsonrpc": "2.0", "id": "other", "error": LIMIT_ERROR}


class TestHeadLag:
    LAG = 5

    @pytest.fixture
    def lagging(self, chain, devnet):
        chain.set_rule("*", head_lag=self.LAG)
        head = int(devnet.rpc("eth_blockNumber", []), 16)
        return chain, head - self.LAG

    def test_block_number(self, lagging):
        chain, behind = lagging
        assert int(rpc(chain.url, "eth_blockNumber")["result"], 16) == behind

    def test_logs_above_the_lagging_head_are_empty(self, chain, devnet, devnet_record, honest_logs):
        head = int(devnet.rpc("eth_blockNumber", []), 16)
        chain.set_rule("*", head_lag=head - devnet_record["from_block"] + 1)  # the node is before the swaps
        assert rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"] == []
        assert rpc(chain.url, "eth_getLogs", [{"fromBlock": hex(devnet_record["from_block"])}])["result"] == []

    def test_above_the_lagging_head_is_answered_without_forwarding(self, proxy, upstream):
        proxy.set_rule("*", head_lag=4)  # the canned head is 0x10: the node is at 12
        batch = [get_logs(id=1, fromBlock="0xd", toBlock="0x20"), call("eth_blockNumber", id=2)]
        answers = by_id(post(proxy.url, batch).json())
        assert answers[1]["result"] == [] and answers[2]["result"] == "0xc"
        # Only the proxy's own look at the head went up.
        assert [c["method"] for c in upstream.forwarded_calls()] == ["eth_blockNumber"]
        assert proxy.counters()["methods"] == {"eth_getLogs": 1, "eth_blockNumber": 1}

    def test_a_range_over_the_lagging_head_is_cut_there(self, chain, devnet, devnet_record, honest_logs):
        head = int(devnet.rpc("eth_blockNumber", []), 16)
        cut = devnet_record["from_block"] + 8  # the node is at this block
        chain.set_rule("*", head_lag=head - cut)
        got = rpc(chain.url, "eth_getLogs", [{"fromBlock": hex(devnet_record["from_block"]), "toBlock": "latest"}])
        expected = [log for log in honest_logs if int(log["blockNumber"], 16) <= cut]
        assert 0 < len(expected) < len(honest_logs)
        assert got["result"] == expected
        wide = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"]
        assert wide == expected
        assert rpc(chain.url, "eth_getLogs", [{"fromBlock": hex(cut + 1), "toBlock": hex(cut + 3)}])["result"] == []

    def test_blocks_and_calls(self, lagging, devnet_record):
        chain, behind = lagging
        assert rpc(chain.url, "eth_getBlockByNumber", [hex(behind + 1), False])["result"] is None
        assert int(rpc(chain.url, "eth_getBlockByNumber", ["latest", False])["result"]["number"], 16) == behind
        assert int(rpc(chain.url, "eth_getBlockByNumber", [hex(behind), False])["result"]["number"], 16) == behind
        mc = devnet_record["multicall3"]
        at_latest = rpc(chain.url, "eth_call", [{"to": mc, "data": GET_BLOCK_NUMBER}, "latest"])["result"]
        assert int(at_latest, 16) == behind
        above = rpc(chain.url, "eth_call", [{"to": mc, "data": GET_BLOCK_NUMBER}, hex(behind + 1)])
        assert above["error"] == {"code": -32000, "message": "header not found"}


class TestLogLimit:
    BLOCK_STYLES = [
        ("range", 10, -32602, "range {blocks} exceeds limit of 10"),
        ("too_large", 1000, -32603, "eth_getLogs range is too large, max is 1k blocks"),
        ("too_large", 5, -32603, "eth_getLogs range is too large, max is 5 blocks"),
        ("too_high", 10, -32600, "block range too high"),
        ("freetier", 10, 35, "ranges over 10 blocks are not supported on freetier"),
    ]

    @pytest.mark.parametrize("style, limit, code, message", BLOCK_STYLES)
    def test_block_range_styles(self, proxy, upstream, style, limit, code, message):
        proxy.set_rule("eth_getLogs", log_limit={"style": style, "max_blocks": limit})
        wide = get_logs(id=1, fromBlock="0x0", toBlock=hex(limit))  # limit + 1 blocks
        answer = post(proxy.url, wide).json()
        error = {"code": code, "message": message.format(blocks=limit + 1)}
        assert answer == {"jsonrpc": "2.0", "id": 1, "error": error}
        assert upstream.received == []  # refused before forwarding
        fits = post(proxy.url, get_logs(id=2, fromBlock="0x1", toBlock=hex(limit))).json()
        assert len(fits["result"]) == 2

    def test_range_as_providers_word_it(self, proxy):
        proxy.set_rule("eth_getLogs", log_limit={"style": "range", "max_blocks": 10_000})
        answer = post(proxy.url, get_logs(fromBlock="0x1", toBlock=hex(1_000_000))).json()
        assert answer["error"] == {"code": -32602, "message": "range 1000000 exceeds limit of 10000"}

    def test_block_tags_count_from_the_head(self, proxy, upstream):
        proxy.set_rule("eth_getLogs", log_limit={"style": "freetier", "max_blocks": 16})
        # The canned head is 0x10: earliest..latest is 17 blocks, 1..latest 16.
        assert "error" in post(proxy.url, get_logs(fromBlock="earliest", toBlock="latest")).json()
        assert "result" in post(proxy.url, get_logs(fromBlock="0x1", toBlock="latest")).json()
        assert "result" in post(proxy.url, call("eth_getLogs", [{"blockHash": "0x" + "11" * 32}])).json()

    def test_result_count(self, chain, devnet_record, honest_logs):
        chain.set_rule("eth_getLogs", log_limit={"style": "results", "max_results": len(honest_logs) - 1})
        answer = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)], id=9)
        assert answer == {
            "jsonrpc": "2.0",
            "id": 9,
            "error": {"code": -32005, "message": f"query returned more than {len(honest_logs) - 1} results"},
        }
        chain.set_rule("eth_getLogs", log_limit={"style": "results", "max_results": len(honest_logs)})
        assert rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["result"] == honest_logs

    def test_retry_range_is_computed_from_the_real_logs(self, chain, devnet, devnet_record, honest_logs):
        limit = 40
        chain.set_rule("eth_getLogs", log_limit={"style": "retry_range", "max_results": limit})
        error = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["error"]
        assert error["code"] == -32602
        prefix = f"query exceeds max results {limit}, retry with the range "
        assert error["message"].startswith(prefix)
        start, end = map(int, error["message"][len(prefix) :].split("-"))
        assert start == devnet_record["from_block"]
        # The suggestion holds at most the limit, one block more would not.
        inside = devnet.rpc("eth_getLogs", [{"fromBlock": hex(start), "toBlock": hex(end)}])
        beyond = devnet.rpc("eth_getLogs", [{"fromBlock": hex(start), "toBlock": hex(end + 1)}])
        assert 0 < len(inside) <= limit < len(beyond)
        # And the proxy lets it through.
        assert rpc(chain.url, "eth_getLogs", [{"fromBlock": hex(start), "toBlock": hex(end)}])["result"] == inside

    def test_retry_range_when_the_first_block_alone_is_too_much(self, chain, devnet_record):
        chain.set_rule("eth_getLogs", log_limit={"style": "retry_range", "max_results": 2})
        message = rpc(chain.url, "eth_getLogs", [swap_range(devnet_record)])["error"]["message"]
        first = devnet_record["from_block"]
        assert message == f"query exceeds max results 2, retry with the range {first}-{first}"

    def test_in_a_batch_only_the_wide_query_fails(self, proxy):
        proxy.set_rule("eth_getLogs", log_limit={"style": "too_high", "max_blocks": 100})
        batch = [get_logs(id=1, fromBlock="0x1", toBlock="0x1000"), get_logs(id=2), call("eth_blockNumber", id=3)]
        answers = by_id(post(proxy.url, batch).json())
        assert answers[1]["error"]["message"] == "block range too high"
        assert len(answers[2]["result"]) == 2 and answers[3]["result"] == "0x10"


# ------------------------------------------------------------- on the wire


def raw_exchange(url: str, payload, wait: float = 5.0) -> tuple[bytes, list[tuple[float, bytes]], bool]:
    """Sends one request over a bare socket and reads what comes back until
    the server closes or ``wait`` passes: (head, body pieces with their
    arrival time since the request, closed by the server)."""
    parts = urlsplit(url)
    body = json.dumps(payload).encode()
    request = (
        f"POST / HTTP/1.1\r\nHost: {parts.hostname}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    with socket.create_connection((parts.hostname, parts.port), timeout=wait) as sock:
        started = time.monotonic()
        sock.sendall(request)
        data, pieces, closed = b"", [], False
        head: bytes | None = None
        deadline = started + wait
        while time.monotonic() < deadline:
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                chunk = sock.recv(65536)
            except TimeoutError:
                break
            if not chunk:
                closed = True
                break
            if head is None:
                data += chunk
                if b"\r\n\r\n" in data:
                    head, rest = data.split(b"\r\n\r\n", 1)
                    if rest:
                        pieces.append((time.monotonic() - started, rest))
            else:
                pieces.append((time.monotonic() - started, chunk))
        return head or data, pieces, closed


def content_length(head: bytes) -> int:
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    raise AssertionError(f"no Content-Length in {head!r}")


class RawConnection:
    """One kept-alive HTTP/1.1 connection with one read buffer for all its
    answers, as a client that pipelines or pools connections keeps it (a
    fresh buffer per answer, as http.client has, may swallow a stray answer
    that came in the same read as the real one)."""

    def __init__(self, url: str):
        parts = urlsplit(url)
        self.host = parts.hostname
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=5)
        self.buffer = b""

    def close(self) -> None:
        self.sock.close()

    def send(self, payload) -> None:
        body = json.dumps(payload).encode()
        head = (
            f"POST / HTTP/1.1\r\nHost: {self.host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n"
        )
        self.sock.sendall(head.encode() + body)

    def _fill(self) -> None:
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the server")
        self.buffer += chunk

    def read(self) -> tuple[bytes, bytes]:
        """The next answer on the connection: (head, body)."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        length = content_length(head)
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return head, body

    def ask(self, payload) -> dict:
        self.send(payload)
        return json.loads(self.read()[1])


class TestExtraResponse:
    def test_a_stray_copy_puts_the_connection_one_answer_behind(self, proxy):
        proxy.set_rule("eth_blockNumber", extra_response=True, fail_first=1)
        conn = RawConnection(proxy.url)
        try:
            first = conn.ask(call("eth_blockNumber", id=1))
            assert first == {"jsonrpc": "2.0", "id": 1, "result": "0x10"}
            # What the client reads for its next call is the stray answer...
            assert conn.ask(call("eth_chainId", id=2)) == first
            # ...and from then on the answer to the call before.
            assert conn.ask(call("eth_chainId", id=3)) == {"jsonrpc": "2.0", "id": 2, "result": "0x7a69"}
        finally:
            conn.close()
        assert proxy.counters()["connections"] == 1

    def test_given_body(self, proxy):
        stray = {"jsonrpc": "2.0", "id": 99, "result": "0xdead"}
        proxy.set_rule("eth_getLogs", extra_response=stray)
        conn = RawConnection(proxy.url)
        try:
            conn.send(get_logs(id=1))
            assert json.loads(conn.read()[1])["id"] == 1
            head, body = conn.read()  # nothing asked, yet an answer comes
            assert head.startswith(b"HTTP/1.1 200 OK")
            assert json.loads(body) == stray
            # The connection is still open and serves the next call.
            proxy.remove_rule("eth_getLogs")
            assert len(conn.ask(get_logs(id=2))["result"]) == 2
        finally:
            conn.close()


class TestTruncateBody:
    @pytest.mark.parametrize("cut", [10, 0.5, 0])
    def test_full_length_announced_then_closed(self, proxy, cut):
        proxy.set_rule("eth_getLogs", truncate_body=cut)
        head, pieces, closed = raw_exchange(proxy.url, get_logs())
        assert head.startswith(b"HTTP/1.1 200")
        full = content_length(head)
        got = b"".join(p for _, p in pieces)
        assert len(got) == (cut if isinstance(cut, int) else int(full * cut))
        assert len(got) < full and closed

    def test_clients_see_an_incomplete_body(self, proxy):
        proxy.set_rule("eth_blockNumber", truncate_body=0.5)
        with pytest.raises(http.client.IncompleteRead):
            post(proxy.url, call("eth_blockNumber"))

        async def with_aiohttp():
            async with aiohttp.ClientSession() as session:
                async with session.post(proxy.url, json=call("eth_blockNumber")) as resp:
                    return await resp.read()

        with pytest.raises(aiohttp.ClientPayloadError):
            asyncio.run(with_aiohttp())
        proxy.remove_rule("eth_blockNumber")
        assert post(proxy.url, call("eth_blockNumber")).json()["result"] == "0x10"


class TestTrickle:
    def test_body_comes_in_small_pieces(self, proxy):
        proxy.set_rule("eth_blockNumber", trickle={"bytes": 8, "interval_ms": 60})
        head, pieces, closed = raw_exchange(proxy.url, call("eth_blockNumber", id=1), wait=0.8)
        body = b"".join(p for _, p in pieces)
        assert json.loads(body) == {"jsonrpc": "2.0", "id": 1, "result": "0x10"}
        assert len(body) == content_length(head)
        steps = -(-len(body) // 8)
        assert len(pieces) >= steps - 1  # a piece or two may arrive together
        assert all(len(p) <= 16 for _, p in pieces)
        assert pieces[-1][0] - pieces[0][0] >= (steps - 1) * 0.06 * 0.8
        assert not closed

    def test_connection_stays_usable_and_trickle_can_be_cut(self, proxy):
        proxy.set_rule("eth_blockNumber", trickle=True, fail_first=1)  # 16 bytes per 50 ms
        conn = connect(proxy.url)
        try:
            started = time.monotonic()
            assert send(conn, call("eth_blockNumber", id=1)).json()["result"] == "0x10"
            assert time.monotonic() - started >= 0.09
            assert send(conn, call("eth_blockNumber", id=2)).json()["id"] == 2
        finally:
            conn.close()
        proxy.set_rule("eth_blockNumber", trickle={"bytes": 4, "interval_ms": 20}, truncate_body=12)
        head, pieces, closed = raw_exchange(proxy.url, call("eth_blockNumber"))
        assert [len(p) for _, p in pieces] == [4, 4, 4] and closed


class TestRawGzipBody:
    def test_gzip_bomb_answer_regardless_of_upstream(self, proxy, upstream):
        inflated = 64 << 20
        proxy.set_rule("eth_getLogs", raw_gzip_body=gzip_bomb(inflated))
        reply = post(proxy.url, get_logs(), headers={"Accept-Encoding": "gzip"})
        assert reply.status == 200
        assert reply.headers["Content-Encoding"] == "gzip"
        assert reply.headers["Content-Type"] == "application/json"
        assert len(reply.body) < inflated // 500
        assert upstream.received == []
        # Inflated with a bound, as a careful client would: zeros, far past it.
        inflater = zlib.decompressobj(31)
        first = inflater.decompress(reply.body, 1 << 20)
        assert first == bytes(1 << 20) and inflater.unconsumed_tail
        assert gzip.decompress(reply.body) == bytes(inflated)

    def test_a_decoding_client_gets_zeros_not_json(self, proxy):
        proxy.set_rule("*", raw_gzip_body=gzip_bomb(8 << 20))

        async def run():
            async with aiohttp.ClientSession() as session:
                async with session.post(proxy.url, json=call("eth_blockNumber")) as resp:
                    return await resp.content.read(4096)

        assert asyncio.run(run()) == bytes(4096)

    def test_over_the_control_api(self, proxy):
        import base64

        small = gzip.compress(b'{"jsonrpc":"2.0","id":1,"result":"0xbad"}')
        as_text = base64.b64encode(small).decode()
        assert control(proxy, "POST", "rules", {"method": "eth_chainId", "raw_gzip_body": as_text}).status == 200
        bomb = {"method": "eth_getLogs", "raw_gzip_body": {"bomb": 1 << 20}}
        assert control(proxy, "POST", "rules", bomb).status == 200
        assert json.loads(gzip.decompress(post(proxy.url, call("eth_chainId")).body))["result"] == "0xbad"
        assert gzip.decompress(post(proxy.url, get_logs()).body) == bytes(1 << 20)
        described = {r["method"]: r["raw_gzip_body"] for r in control(proxy, "GET", "rules").json()["rules"]}
        assert described["eth_chainId"] == {"bytes": len(small)}
        assert 0 < described["eth_getLogs"]["bytes"] < 4096


def test_gzip_bomb_is_cheap_and_valid():
    started = time.monotonic()
    bomb = gzip_bomb(1 << 30)
    assert time.monotonic() - started < 5
    assert len(bomb) < 2 << 20
    assert bomb[:2] == b"\x1f\x8b" and int.from_bytes(bomb[-4:], "little") == (1 << 30) % (1 << 32)
    for size in (0, 1, 1 << 20, (3 << 20) + 5):
        assert gzip.decompress(gzip_bomb(size)) == bytes(size)
    with pytest.raises(ValueError):
        gzip_bomb(-1)


# --------------------------------------------------------------- schedule


def compress(items: list) -> list:
    return [x for i, x in enumerate(items) if i == 0 or items[i - 1] != x]


def sample_statuses(url: str, seconds: float, every: float = 0.03) -> list[int]:
    out, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        out.append(post(url, call("eth_blockNumber")).status)
        time.sleep(every)
    return out


class TestSchedule:
    def test_phases_take_turns_by_the_clock(self, proxy):
        proxy.set_schedule([({"method": "eth_blockNumber", "http_status": 429}, 0.4), ([], 0.4)])
        state = proxy.schedule()
        assert (state["phase"], state["cycle"], state["phases"], state["repeat"]) == (0, 0, 2, True)
        assert 0 < state["seconds_left"] <= 0.4
        assert compress(sample_statuses(proxy.url, 1.75))[:4] == [429, 200, 429, 200]
        assert proxy.schedule()["cycle"] >= 2

    def test_each_phase_starts_with_fresh_counts(self, proxy):
        once = {"method": "eth_blockNumber", "http_status": 503, "fail_first": 1}
        proxy.set_schedule([(once, 0.4), ([once], 0.4)])
        statuses = sample_statuses(proxy.url, 1.0, every=0.05)
        assert compress(statuses)[:4] == [503, 200, 503, 200]
        assert statuses.count(503) in (2, 3)

    def test_without_repeat_the_rules_clear_at_the_end(self, proxy):
        proxy.set_schedule([({"method": "*", "http_status": 503}, 0.3)], repeat=False)
        assert post(proxy.url, call("eth_blockNumber")).status == 503
        time.sleep(0.35)
        assert post(proxy.url, call("eth_blockNumber")).status == 200
        assert proxy.schedule() is None and proxy.rules()["rules"] == []

    def test_clear_rules_ends_it(self, proxy):
        proxy.set_schedule([({"method": "*", "http_status": 503}, 0.2)])
        proxy.clear_rules()
        time.sleep(0.25)
        assert proxy.schedule() is None
        assert post(proxy.url, call("eth_blockNumber")).status == 200

    def test_over_the_control_api(self, proxy):
        body = {"phases": [{"rules": [{"method": "eth_chainId", "chain_id": 5}], "seconds": 30}], "repeat": True}
        assert control(proxy, "POST", "schedule", body).json() == {"ok": True}
        assert post(proxy.url, call("eth_chainId")).json()["result"] == "0x5"
        state = control(proxy, "GET", "schedule").json()
        assert (state["phase"], state["phases"]) == (0, 1)
        assert control(proxy, "GET", "rules").json()["rules"][0]["chain_id"] == 5
        # A bare list of [rules, seconds] pairs works too.
        assert control(proxy, "POST", "schedule", [[{"method": "eth_chainId", "chain_id": 6}, 30]]).status == 200
        assert post(proxy.url, call("eth_chainId")).json()["result"] == "0x6"
        assert control(proxy, "POST", "clear").status == 200
        assert control(proxy, "GET", "schedule").json() is None

    @pytest.mark.parametrize(
        "body",
        [
            [[{"method": "eth_call", "bogus": 1}, 1]],
            [[[], 0]],
            [[[], 1, 2]],
            [{"rules": [], "secs": 1}],
            "not phases",
            {"phases": [[[], 1]], "repeat": "yes"},
        ],
    )
    def test_bad_schedules_are_refused(self, proxy, body):
        reply = control(proxy, "POST", "schedule", body)
        assert reply.status == 400 and reply.json()["ok"] is False
        assert proxy.schedule() is None


def test_soak_cycles_through_faults_and_every_request_ends(proxy):
    """Drop, 429, silence, duplicated logs, a cut body and a clean phase, by
    turns, twice round; a client with its own deadline sees each of them and
    never waits past that deadline, also in the silent phase."""
    phase = 0.5
    kinds = ["drop", "429", "silence", "duplicate", "truncated", "clean"]
    proxy.set_schedule(
        [
            ({"method": "eth_getLogs", "drop": True}, phase),
            ({"method": "eth_getLogs", "http_status": 429, "headers": {"Retry-After": "1"}}, phase),
            ({"method": "eth_getLogs", "silence": True}, phase),
            ({"method": "eth_getLogs", "duplicate_logs": True}, phase),
            ({"method": "eth_getLogs", "truncate_body": 0.5}, phase),
            ([], phase),
        ]
    )
    deadline = 0.25

    async def one(session: aiohttp.ClientSession) -> tuple[str, float]:
        started = time.monotonic()
        try:
            async with session.post(proxy.url, json=get_logs(), timeout=aiohttp.ClientTimeout(total=deadline)) as resp:
                if resp.status == 429:
                    kind = "429"
                else:
                    logs = (await resp.json())["result"]
                    kind = {4: "duplicate", 2: "clean"}[len(logs)]
        except asyncio.TimeoutError:
            kind = "silence"
        except aiohttp.ClientPayloadError:
            kind = "truncated"
        except (aiohttp.ServerDisconnectedError, aiohttp.ClientOSError):
            kind = "drop"
        return kind, time.monotonic() - started

    async def run() -> list[tuple[str, float]]:
        out = []
        end = time.monotonic() + 2 * phase * len(kinds)
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as session:
            while time.monotonic() < end and len(out) < 5000:
                out.append(await one(session))
                await asyncio.sleep(0.01)
        return out

    outcomes = asyncio.run(run())
    seen = [kind for kind, _ in outcomes]
    assert all(seen.count(kind) >= 2 for kind in kinds), {kind: seen.count(kind) for kind in kinds}
    walk = compress(seen)
    assert walk[0] == "drop"
    assert all(kinds[(kinds.index(a) + 1) % len(kinds)] == b for a, b in zip(walk, walk[1:])), walk
    assert len(walk) >= 2 * len(kinds) - 1
    assert max(elapsed for _, elapsed in outcomes) < deadline + 0.5
    # The proxy is not clogged by the silent calls it held.
    proxy.clear_rules()
    assert post(proxy.url, get_logs()).status == 200


# ------------------------------------------- new actions in the other forms


def start_command_line(upstream_url: str, *args: str) -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen(
        [sys.executable, "-m", "tests.devnet.fault_proxy", "--upstream", upstream_url, *args],
        cwd=ROOT,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    line = proc.stdout.readline().strip()
    if not line.startswith("PROXY_URL="):
        proc.kill()
        pytest.fail(f"unexpected first line {line!r}; stderr: {proc.stderr.read()}")
    return proc, line.removeprefix("PROXY_URL=")


def stop_command_line(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()
    proc.stderr.close()


def test_command_line_starts_with_rules_and_default(upstream, tmp_path):
    rules_file = tmp_path / "rules.json"
    rules = [{"method": "eth_getLogs", "drop_logs": [0]}, {"method": "eth_call", "wrong_id": 5}]
    rules_file.write_text(json.dumps(rules))
    proc, url = start_command_line(
        upstream.url,
        "--rule",
        '{"method": "eth_chainId", "chain_id": 5}',
        "--rule",
        f"@{rules_file}",
        "--default",
        '{"head_lag": 6}',
    )
    try:
        assert post(url, call("eth_chainId")).json()["result"] == "0x5"
        assert [log["logIndex"] for log in post(url, get_logs()).json()["result"]] == ["0x1"]
        assert post(url, eth_call(TOKEN_A, id=1)).json()["id"] == 5
        assert post(url, call("eth_blockNumber")).json()["result"] == "0xa"
    finally:
        stop_command_line(proc)


def test_command_line_schedule(upstream):
    schedule = {"phases": [[{"method": "eth_getLogs", "log_limit": {"style": "too_high", "max_blocks": 1}}, 60]]}
    proc, url = start_command_line(upstream.url, "--schedule", json.dumps(schedule))
    try:
        assert post(url, get_logs()).json()["error"] == {"code": -32600, "message": "block range too high"}
        conn = connect(url)
        try:
            conn.request("GET", "/__proxy/schedule")
            assert json.loads(conn.getresponse().read())["phases"] == 1
        finally:
            conn.close()
    finally:
        stop_command_line(proc)


@pytest.mark.parametrize(
    "args", [["--rule", '{"method": "eth_call", "bogus": 1}'], ["--rule", "{not json"], ["--default", "[1]"]]
)
def test_command_line_refuses_bad_rules(upstream, args):
    done = subprocess.run(
        [sys.executable, "-m", "tests.devnet.fault_proxy", "--upstream", upstream.url, *args],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2
    assert "PROXY_URL" not in done.stdout and "error" in done.stderr


def test_proxy_process_form(make_proxy):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", raw_gzip_body=gzip_bomb(1 << 20))  # bytes go as base64
    assert gzip.decompress(post(proxy.url, get_logs()).body) == bytes(1 << 20)
    proxy.set_rules([{"method": "eth_chainId", "chain_id": 7}, {"method": "eth_blockNumber", "null_result": True}])
    assert post(proxy.url, call("eth_chainId")).json()["result"] == "0x7"
    assert post(proxy.url, call("eth_blockNumber")).json()["result"] is None
    proxy.set_schedule([([{"method": "eth_chainId", "chain_id": 8}], 30)])
    assert post(proxy.url, call("eth_chainId")).json()["result"] == "0x8"
    assert proxy.schedule()["phases"] == 1
