"""Fault-injecting JSON-RPC HTTP proxy for the tests.

Sits between quorvane and the local test chain and misbehaves on demand, the
way public RPC endpoints do: slow answers, 429/503, JSON-RPC errors, dropped or
silent connections, duplicated logs, gzip-compressed answers; answers altered
after forwarding (missing, reordered or foreign logs, another chain id or
JSON-RPC id, a lagging head), providers' range-limit refusals, bodies cut short,
trickled, followed by a stray answer or replaced by a gzip bomb, and faults that
change by the clock.  It also counts what went through it, so tests can check
how the client batched and retried.

Three ways to drive it:

* in-process, ``await FaultProxy(url).start()`` inside an event loop, or
  ``FaultProxy.start_in_thread(url)`` which runs the proxy's own loop in a
  daemon thread (the form pytest uses, since quorvane blocks the caller);
* over HTTP, ``/__proxy/...`` on the same port (for the C++ tests):
  ``POST rules`` (a rule object or a list), ``POST default`` (actions),
  ``POST schedule``, ``POST clear``, ``POST reset`` (counters);
  ``GET rules``, ``GET schedule``, ``GET counters``, ``GET requests``;
* from the shell, ``python -m tests.devnet.fault_proxy --upstream URL``, with
  ``--rule JSON`` (repeatable), ``--default JSON`` and ``--schedule JSON`` to
  start with faults in place (``@FILE`` reads the JSON from a file).

Every action below is a keyword of ``set_rule``/``set_default`` and a key of
the JSON objects the control API and the command line take, with the same
values (JSON has no bytes: see ``raw_gzip_body``).

Rules
-----
``set_rule(method, match=None, **actions)`` -- ``method`` is a JSON-RPC method
name or ``"*"``.  ``match`` narrows the rule by params: each key is looked up in
``params[0]`` when that is an object (``to`` for eth_call, ``address``,
``fromBlock``, ``toBlock`` for eth_getLogs), or is a positional index
(``"0"``, ``"1"``) into the params list.  Strings compare case-insensitively,
hex quantities compare by value (``"0x10" == 16``), and a list on either side
matches when the two share a value.

Actions:

``latency_ms``       delay before the answer (or before any other fault)
``http_status``      answer with this status and a short body, don't forward
``body``             body for ``http_status`` instead of the reason phrase
``headers``          extra response headers, e.g. ``{"Retry-After": "1"}``
``jsonrpc_error``    ``{"code": ..., "message": ...}`` answered for the
                     matching call; in a batch the other calls still go up
``drop``             close the connection without an answer
``silence``          never answer; hold the connection until the client leaves
``fail_first``       only the first N matching calls get the fault
``duplicate_logs``   every entry of an eth_getLogs result twice, adjacent
``gzip``             ``True``: gzip the answer when the client accepts it;
                     ``"force"``: gzip it regardless

Answer rewriting, per call: the call is forwarded and its answer altered,
unless said otherwise.  ``SEL`` picks logs: ``True`` or ``"all"`` (every
log), N (every Nth: the Nth, 2Nth...) or a list of positions (0-based,
negative from the end).

``empty_logs``       ``True``: eth_getLogs answers ``[]`` at once, not forwarded
``drop_logs``        SEL: these logs left out of an eth_getLogs result
``reorder_logs``     ``"reverse"``, ``"shuffle"`` or ``{"shuffle": seed}``
                     (seeded; never the order they came in, for 2+ logs)
``removed_logs``     SEL: these logs get ``"removed": true``
``shift_logs``       N: every log's blockNumber moved by N (may be < 0), out of
                     the requested range once N is wider than it
``log_address``      every log's ``address`` is this one
``log_topic0``       every log's ``topics[0]`` is this 32-byte word
``null_field``       a field name or a list: null in each object of the result
                     (each log, or the tx, block or receipt itself; top level)
``delete_field``     the same, but the fields are left out
``null_result``      ``True``: ``"result": null`` at once, not forwarded (a node
                     that does not know the transaction or block)
``chain_id``         this id (integer or hex) answered by eth_chainId, and by
                     net_version in decimal.  On eth_call, Multicall3's
                     ``getChainId()`` answers are rewritten as well, called
                     directly or inside an ``aggregate3`` on that same
                     contract (the client's multicall path): a rule on
                     ``"*"`` or ``"eth_call"`` changes both, a rule on
                     ``"eth_chainId"`` leaves the multicall answer true
``wrong_id``         ``True``: the answer carries an id no call of the request
                     has; a number or string: that id
``string_ids``       ``True``: each answer's numeric id echoed as its decimal
                     text (valid JSON-RPC; some gateways do it)
``head_lag``         N: a node N blocks behind the upstream head H.
                     eth_blockNumber answers H-N; eth_getLogs from above H-N
                     answers ``[]`` at once, others are cut at H-N (and
                     ``"latest"`` means H-N); eth_getBlockByNumber above H-N
                     answers null, ``"latest"`` is block H-N; eth_call at
                     ``"latest"`` runs at H-N, above it fails with -32000
                     ``header not found``.  Set it on ``"*"`` for all of these
``log_limit``        ``{"style": S, "max_blocks": N}`` or ``{"style": S,
                     "max_results": M}``: a hosted provider's refusal of a too
                     wide eth_getLogs, with its code and text (range checked
                     before forwarding, result count after; the styles are
                     listed in ``log_limits``)

head_lag, and log_limit on a filter with block tags, ask the upstream for its
head (an eth_blockNumber of the proxy's own, not counted) once per HTTP request.
A forwarded eth_getLogs result goes through them in this order: log_limit on
the real logs, duplicate_logs, the head_lag cut, drop_logs, reorder_logs,
removed_logs, shift_logs/log_address/log_topic0, null_field/delete_field.
wrong_id comes last, also on answers the proxy made itself.

Connection-level, for the whole HTTP answer (after gzip, also for http_status
answers):

``truncate_body``    N bytes, or a fraction in [0, 1) of the body, sent under
                     the Content-Length of all of it; then the connection closes
``trickle``          ``{"bytes": 16, "interval_ms": 50}`` (``True``: these):
                     the body in pieces of that size with a pause between
``extra_response``   after the answer, an unsolicited second one on the same
                     kept-alive connection: ``True`` repeats the answer, an
                     object or array goes as its JSON body.  It is written
                     right after the answer, often in the same packet: a
                     client keeping one read buffer per connection reads it
                     as its next answer, one with a fresh buffer per answer
                     may lose it unseen
``raw_gzip_body``    bytes answered with ``Content-Encoding: gzip`` (status 200,
                     application/json) whatever the upstream would say, not
                     forwarded (an http_status rule still wins).  In JSON: base64 text, or ``{"bomb": N}`` for
                     ``gzip_bomb(N)`` (exported here), N zero bytes inflated

truncate_body cuts what trickle sends; no extra_response follows a cut body.

A rule with no actions is an explicit pass-through (it shields its method from
the default).  Setting a rule with the same method and match replaces it and
restarts its ``fail_first`` count.

Per call, the first matching rule wins: exact method with ``match``, then exact
method, then ``"*"`` with ``match``, then ``"*"``; the default only when no rule
matches.  A rule whose ``fail_first`` is spent lets the call through untouched.
``fail_first`` counts JSON-RPC calls, so a batch element each.  When a rule
fires on any call of a batch, its connection-level actions (latency, status,
drop, silence, gzip, headers and the connection-level ones above) apply to
the whole HTTP request; the per-call ones (jsonrpc_error, duplicate_logs and
answer rewriting) only to the calls it fired on.

Schedule
--------
``set_schedule([(rules, seconds), ...], repeat=True)`` lets the faults change
by the clock, for soak tests.  ``rules`` is one rule object ``{"method": ...,
"match": ..., <actions>}`` or a list of them (``[]``: no fault), as ``POST
/__proxy/rules`` takes them.  Each phase's rules replace the rules when it
begins, with fresh ``fail_first`` counts; after the last phase the first comes
again (``repeat=False``: the rules are cleared and the schedule ends).  The
default stays as set.  ``POST /__proxy/schedule`` takes the list of phases,
each ``[rules, seconds]`` or ``{"rules": ..., "seconds": ...}``, or
``{"phases": [...], "repeat": false}``; ``--schedule`` the same (its first
phase replaces rules given with ``--rule``).
``schedule()`` / ``GET /__proxy/schedule`` tells the phase, cycle and seconds
left; ``clear_rules`` ends the schedule, an empty list of phases ends it
leaving the rules of its phase.  An answer under way keeps the fault it began
with: a silent one stays silent after its phase ends, until the client's own
deadline ends it.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import concurrent.futures
import copy
import gzip as gzip_lib
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import weakref
from http import HTTPStatus
from typing import Any

import aiohttp
from aiohttp import web

from . import rewrite, wire
from .log_limits import LogLimit
from .schedule import Schedule, parse_phases
from .wire import gzip_bomb

__all__ = ["FaultProxy", "MULTICALL3_ADDRESS", "gzip_bomb"]

MULTICALL3_ADDRESS = "0xca11bde05977b3631167028862be2a173976ca11"

_CONTROL_PREFIX = "/__proxy"
_REQUEST_LOG_LIMIT = 10_000
# Big eth_getLogs batches and answers must fit; aiohttp's default is 1 MiB.
_MAX_BODY = 256 * 1024 * 1024


class _Rule:
    __slots__ = (
        "method",
        "match",
        "latency_ms",
        "http_status",
        "body",
        "headers",
        "jsonrpc_error",
        "drop",
        "silence",
        "fail_first",
        "duplicate_logs",
        "gzip",
        "rewrites",
        "log_limit",
        "wire",
        "seen",
        "fired",
    )

    def __init__(self, method: str, match: dict | None, actions: dict[str, Any]):
        if not isinstance(method, str) or not method:
            raise ValueError(f"rule method must be a non-empty string, got {method!r}")
        if match is not None:
            if not isinstance(match, dict) or not match:
                raise ValueError(f"match must be a non-empty object, got {match!r}")
            match = {str(k): v for k, v in match.items()}
        self.method = method
        self.match = match
        self.latency_ms = 0.0
        self.http_status: int | None = None
        self.body: str | None = None
        self.headers: dict[str, str] = {}
        self.jsonrpc_error: dict | None = None
        self.drop = False
        self.silence = False
        self.fail_first: int | None = None
        self.duplicate_logs = False
        self.gzip: bool | str = False
        self.rewrites: dict[str, Any] = {}  # parsed by rewrite.parse
        self.log_limit: LogLimit | None = None
        self.wire: dict[str, Any] = {}  # parsed by wire.parse
        self.seen = 0
        self.fired = 0

        for name, value in actions.items():
            if name == "latency_ms":
                if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                    raise ValueError(f"latency_ms must be a number >= 0, got {value!r}")
                self.latency_ms = float(value)
            elif name == "http_status":
                if isinstance(value, bool) or not isinstance(value, int) or not 100 <= value <= 599:
                    raise ValueError(f"http_status must be an HTTP status code, got {value!r}")
                self.http_status = value
            elif name == "body":
                if not isinstance(value, str):
                    raise ValueError(f"body must be a string, got {value!r}")
                self.body = value
            elif name == "headers":
                if not isinstance(value, dict):
                    raise ValueError(f"headers must be an object, got {value!r}")
                self.headers = {str(k): str(v) for k, v in value.items()}
            elif name == "jsonrpc_error":
                if (
                    not isinstance(value, dict)
                    or isinstance(value.get("code"), bool)
                    or not isinstance(value.get("code"), int)
                    or not isinstance(value.get("message"), str)
                ):
                    raise ValueError(
                        "jsonrpc_error must look like {'code': int, 'message': str}, " f"got {value!r}"
                    )
                self.jsonrpc_error = dict(value)
            elif name in ("drop", "silence", "duplicate_logs"):
                if not isinstance(value, bool):
                    raise ValueError(f"{name} must be true or false, got {value!r}")
                setattr(self, name, value)
            elif name == "fail_first":
                if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 0):
                    raise ValueError(f"fail_first must be an integer >= 0, got {value!r}")
                self.fail_first = value
            elif name == "gzip":
                if value not in (True, False, "force"):
                    raise ValueError(f"gzip must be true, false or 'force', got {value!r}")
                self.gzip = value
            elif name in rewrite.ACTIONS:
                parsed = rewrite.parse(name, value)
                if parsed is not None:
                    self.rewrites[name] = parsed
            elif name in wire.ACTIONS:
                parsed = wire.parse(name, value)
                if parsed is not None:
                    self.wire[name] = parsed
            elif name == "log_limit":
                self.log_limit = LogLimit.parse(value)
            else:
                raise ValueError(f"unknown rule action {name!r}")
        if self.body is not None and self.http_status is None:
            raise ValueError("body only goes with http_status")

    @property
    def key(self) -> tuple[str, str | None]:
        return self.method, _canonical(self.match)

    @property
    def injects(self) -> bool:
        return bool(
            self.latency_ms
            or self.http_status is not None
            or self.jsonrpc_error is not None
            or self.drop
            or self.silence
            or self.duplicate_logs
            or self.gzip
            or self.headers
            or self.rewrites
            or self.log_limit is not None
            or self.wire
        )

    def per_call(self, call: Any) -> bool:
        """Whether this rule alters ``call``'s own answer (as opposed to the
        whole HTTP answer)."""
        if self.jsonrpc_error is not None:
            return True
        method = call.get("method") if isinstance(call, dict) else None
        return method is not None and (
            (self.duplicate_logs and method == "eth_getLogs")
            or (self.log_limit is not None and method == "eth_getLogs")
            or rewrite.acts_on(self.rewrites, method)
        )

    def needs_head(self, call: dict) -> bool:
        """Whether answering ``call`` takes the upstream's head block."""
        return rewrite.needs_head(self.rewrites, call.get("method")) or (
            self.log_limit is not None and self.log_limit.needs_head(call)
        )

    def priority(self) -> int:
        return (2 if self.method == "*" else 0) + (0 if self.match else 1)

    def applies_to(self, method: str | None, params: Any) -> bool:
        if self.method != "*" and self.method != method:
            return False
        return self.match is None or _params_match(self.match, params)

    def fresh(self) -> "_Rule":
        """The same rule with its counts at zero (parsed values are shared:
        nothing changes them after parsing)."""
        twin = copy.copy(self)
        twin.seen = twin.fired = 0
        return twin

    def take(self) -> bool:
        """Counts one matching call; True when the fault still applies to it."""
        self.seen += 1
        if self.fail_first is not None and self.seen > self.fail_first:
            return False
        self.fired += 1
        return True

    def describe(self) -> dict[str, Any]:
        out: dict[str, Any] = {"method": self.method}
        if self.match is not None:
            out["match"] = self.match
        if self.latency_ms:
            out["latency_ms"] = self.latency_ms
        for name in ("http_status", "body", "jsonrpc_error", "fail_first"):
            if getattr(self, name) is not None:
                out[name] = getattr(self, name)
        for name in ("drop", "silence", "duplicate_logs", "gzip"):
            if getattr(self, name):
                out[name] = getattr(self, name)
        if self.headers:
            out["headers"] = self.headers
        out.update(rewrite.describe(self.rewrites))
        if self.log_limit is not None:
            out["log_limit"] = self.log_limit.describe()
        out.update(wire.describe(self.wire))
        out["seen"] = self.seen
        out["fired"] = self.fired
        return out


def _canonical(value: Any) -> str | None:
    return None if value is None else json.dumps(value, sort_keys=True)


def _norm(value: Any) -> Any:
    # Hex quantities compare by value so "0x0a", "0xA" and 10 are one block;
    # addresses are hex too and so become case-insensitive on the way.
    if isinstance(value, str):
        text = value.strip().lower()
        if text.startswith("0x") and len(text) > 2:
            try:
                return int(text, 16)
            except ValueError:
                pass
        return text
    if isinstance(value, (list, tuple)):
        return tuple(_norm(v) for v in value)
    if isinstance(value, dict):
        return _canonical(value)
    return value


def _as_set(value: Any) -> set:
    value = _norm(value)
    return set(value) if isinstance(value, tuple) else {value}


_MISSING = object()


def _params_match(match: dict[str, Any], params: Any) -> bool:
    if isinstance(params, dict):  # by-name params: the object is the filter
        first: dict | None = params
    elif isinstance(params, list) and params and isinstance(params[0], dict):
        first = params[0]
    else:
        first = None
    for key, wanted in match.items():
        got: Any = _MISSING
        if key.isdigit():
            if isinstance(params, list) and int(key) < len(params):
                got = params[int(key)]
        elif first is not None:
            got = first.get(key, _MISSING)
        if got is _MISSING:
            if wanted is not None:
                return False
            continue
        if not (_as_set(wanted) & _as_set(got)):
            return False
    return True


def _accepts_gzip(header: str) -> bool:
    for part in header.split(","):
        name, _, rest = part.strip().partition(";")
        if name.strip().lower() not in ("gzip", "x-gzip", "*"):
            continue
        q = rest.strip()
        if q.lower().startswith("q="):
            try:
                if float(q[2:]) == 0:
                    continue
            except ValueError:
                pass
        return True
    return False


def _id_key(value: Any) -> str:
    return json.dumps(value, sort_keys=True)


def _dump(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def _lagging(rule: "_Rule", head: int | None) -> int | None:
    """The head as the rule's calls see it: behind by its head_lag."""
    lag = rule.rewrites.get("head_lag")
    return head if head is None or lag is None else max(head - lag, 0)


def _rules_of(body: Any) -> list[_Rule]:
    """Rules from one spec object ``{"method": ..., "match": ..., <actions>}``
    or a list of them (``method`` defaults to ``"*"``), all validated."""
    specs = body if isinstance(body, list) else [body]
    out = []
    for spec in specs:
        if not isinstance(spec, dict):
            raise ValueError(f"a rule is a JSON object, got {spec!r}")
        spec = dict(spec)
        out.append(_Rule(spec.pop("method", "*"), spec.pop("match", None), spec))
    return out


class _Upstream:
    __slots__ = ("status", "content_type", "body")

    def __init__(self, status: int, content_type: str, body: bytes):
        self.status = status
        self.content_type = content_type
        self.body = body


class FaultProxy:
    """JSON-RPC proxy in front of ``upstream_url`` that injects faults by rule.

    All public methods except start/stop are plain (not async) and thread-safe,
    so a test thread can change rules and read counters while the proxy's
    loop serves the client.
    """

    def __init__(
        self,
        upstream_url: str,
        tls: bool = False,
        port: int = 0,
        upstream_timeout: float = 120.0,
    ):
        self.upstream_url = upstream_url
        self.tls = tls
        self.port = port
        self.cert_path: str | None = None
        self.key_path: str | None = None
        self._upstream_timeout = upstream_timeout

        self._lock = threading.Lock()
        self._rules: list[_Rule] = []
        self._default: _Rule | None = None
        self._schedule: Schedule[list[_Rule]] | None = None
        self._reset_locked()

        self._runner: web.AppRunner | None = None
        self._session: aiohttp.ClientSession | None = None
        self._stopping: asyncio.Event | None = None
        self._tmpdir: str | None = None
        self._thread: threading.Thread | None = None
        self._thread_loop: asyncio.AbstractEventLoop | None = None

    # ------------------------------------------------------------------ life

    @property
    def url(self) -> str:
        if self._runner is None:
            raise RuntimeError("proxy not started")
        host = "localhost" if self.tls else "127.0.0.1"
        return f"{'https' if self.tls else 'http'}://{host}:{self.port}"

    async def start(self) -> "FaultProxy":
        if self._runner is not None:
            raise RuntimeError("proxy already started")
        self._stopping = asyncio.Event()
        ssl_context = None
        if self.tls:
            self._tmpdir = tempfile.mkdtemp(prefix="fault-proxy-tls-")
            self.cert_path, self.key_path = await asyncio.to_thread(_make_self_signed_cert, self._tmpdir)
            ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ssl_context.load_cert_chain(self.cert_path, self.key_path)

        self._session = aiohttp.ClientSession(
            connector=aiohttp.TCPConnector(limit=0),
            timeout=aiohttp.ClientTimeout(total=self._upstream_timeout),
        )
        app = web.Application(client_max_size=_MAX_BODY)
        app.router.add_route("*", _CONTROL_PREFIX + "/{action:.*}", self._handle_control)
        app.router.add_route("*", "/{path:.*}", self._handle_rpc)
        # handler_cancellation: a client that hangs up on a silent or slow
        # answer frees its handler instead of leaving it parked until stop().
        self._runner = web.AppRunner(app, access_log=None, handler_cancellation=True, shutdown_timeout=2.0)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", self.port, ssl_context=ssl_context)
        try:
            await site.start()
        except BaseException:
            await self._teardown()
            raise
        self.port = self._runner.addresses[0][1]
        return self

    async def stop(self) -> None:
        if self._stopping is not None:
            self._stopping.set()
        await self._teardown()

    async def _teardown(self) -> None:
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        if self._session is not None:
            await self._session.close()
            self._session = None
        if self._tmpdir is not None:
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None

    async def __aenter__(self) -> "FaultProxy":
        return await self.start()

    async def __aexit__(self, *exc: Any) -> None:
        await self.stop()

    @classmethod
    def start_in_thread(cls, upstream_url: str, tls: bool = False, **kwargs: Any) -> "FaultProxy":
        """Starts a proxy on its own event loop in a daemon thread."""
        proxy = cls(upstream_url, tls=tls, **kwargs)
        loop = asyncio.new_event_loop()

        def run() -> None:
            asyncio.set_event_loop(loop)
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        thread = threading.Thread(target=run, name="fault-proxy", daemon=True)
        thread.start()
        try:
            asyncio.run_coroutine_threadsafe(proxy.start(), loop).result(timeout=60)
        except BaseException:
            loop.call_soon_threadsafe(loop.stop)
            thread.join(timeout=10)
            raise
        proxy._thread, proxy._thread_loop = thread, loop
        return proxy

    def stop_in_thread(self, timeout: float = 30.0) -> None:
        loop, thread = self._thread_loop, self._thread
        if loop is None or thread is None:
            return
        self._thread_loop = self._thread = None
        try:
            asyncio.run_coroutine_threadsafe(self.stop(), loop).result(timeout=timeout)
        except concurrent.futures.TimeoutError:
            pass
        finally:
            loop.call_soon_threadsafe(loop.stop)
            thread.join(timeout=timeout)

    def __enter__(self) -> "FaultProxy":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop_in_thread()

    # ----------------------------------------------------------------- rules

    def set_rule(self, method: str, match: dict | None = None, **actions: Any) -> None:
        rule = _Rule(method, match, actions)
        with self._lock:
            self._add_rule_locked(rule)

    def set_rules(self, specs: Any) -> None:
        """Sets rules given as ``{"method": ..., "match": ..., <actions>}``
        objects (one or a list, as POST /__proxy/rules takes them): all or,
        if one is refused, none."""
        rules = _rules_of(specs)
        with self._lock:
            for rule in rules:
                self._add_rule_locked(rule)

    def _add_rule_locked(self, rule: _Rule) -> None:
        self._rules = [r for r in self._rules if r.key != rule.key]
        self._rules.append(rule)
        # Stable sort: same priority keeps the order rules were set in.
        self._rules.sort(key=_Rule.priority)

    def remove_rule(self, method: str, match: dict | None = None) -> bool:
        key = (method, _canonical({str(k): v for k, v in match.items()} if match else None))
        with self._lock:
            before = len(self._rules)
            self._rules = [r for r in self._rules if r.key != key]
            return len(self._rules) != before

    def set_default(self, **actions: Any) -> None:
        """Fault for calls no rule matches; no actions clears it."""
        rule = _Rule("*", None, actions) if actions else None
        with self._lock:
            self._default = rule

    def clear_rules(self) -> None:
        """Back to plain pass-through: drops every rule, the default and the
        schedule."""
        with self._lock:
            self._rules = []
            self._default = None
            self._schedule = None

    def rules(self) -> dict[str, Any]:
        with self._lock:
            self._follow_schedule_locked()
            return {
                "rules": [r.describe() for r in self._rules],
                "default": self._default.describe() if self._default else None,
            }

    # -------------------------------------------------------------- schedule

    def set_schedule(self, phases: Any, repeat: bool = True) -> None:
        """Lets the rules change by the clock: ``phases`` is a list of
        ``(rules, seconds)`` pairs (or ``{"rules": ..., "seconds": ...}``),
        ``rules`` one rule spec or a list of them as :meth:`set_rules` takes
        them (``[]``: no fault).  Each phase replaces the rules with fresh
        copies of its own; after the last one the first comes again, or with
        ``repeat=False`` the rules are cleared and the schedule ends.  An empty
        list ends a schedule and leaves the rules of its phase in place."""
        if not isinstance(repeat, bool):
            raise ValueError(f"repeat must be true or false, got {repeat!r}")
        parsed = parse_phases(phases, _rules_of)
        with self._lock:
            self._schedule = Schedule(parsed, repeat) if parsed else None
            self._follow_schedule_locked()

    def schedule(self) -> dict[str, Any] | None:
        """Where the schedule is: ``phase`` (0-based), ``cycle``,
        ``seconds_left`` in the phase, ``phases``, ``repeat``; None without one."""
        with self._lock:
            self._follow_schedule_locked()
            if self._schedule is None:
                return None
            position = self._schedule.position()
            assert position is not None
            cycle, phase, left = position
            return {
                "phase": phase,
                "cycle": cycle,
                "seconds_left": left,
                "phases": len(self._schedule.phases),
                "repeat": self._schedule.repeat,
            }

    def _follow_schedule_locked(self) -> None:
        schedule = self._schedule
        if schedule is None:
            return
        if schedule.position() is None:  # a schedule that does not repeat ran out
            self._rules = []
            self._schedule = None
            return
        rules = schedule.entered()
        if rules is not None:
            self._rules = []
            for rule in rules:
                self._add_rule_locked(rule.fresh())

    # -------------------------------------------------------------- counters

    def _reset_locked(self) -> None:
        self._http_requests = 0
        self._batch_requests = 0
        self._connections = 0
        self._abandoned = 0
        self._seen_transports: weakref.WeakSet = weakref.WeakSet()
        self._methods: collections.Counter = collections.Counter()
        self._eth_call_to: collections.Counter = collections.Counter()
        self._faults: collections.Counter = collections.Counter()
        self._log: collections.deque = collections.deque(maxlen=_REQUEST_LOG_LIMIT)

    def reset_counters(self) -> None:
        with self._lock:
            self._reset_locked()

    def counters(self) -> dict[str, Any]:
        """``http_requests``: JSON-RPC HTTP requests (control calls excluded);
        ``batch_requests``: those carrying an array; ``connections``: client
        connections they came on; ``methods``: calls per method, batch
        elements one each; ``eth_call_to``: eth_call per lower-cased ``to``;
        ``faults``: calls per method a fault-injecting rule fired on;
        ``abandoned``: HTTP requests whose client hung up while latency or
        silence held their answer back."""
        with self._lock:
            return {
                "http_requests": self._http_requests,
                "batch_requests": self._batch_requests,
                "connections": self._connections,
                "methods": dict(self._methods),
                "eth_call_to": dict(self._eth_call_to),
                "faults": dict(self._faults),
                "abandoned": self._abandoned,
            }

    def requests(self) -> list[dict[str, Any]]:
        """Last calls received, oldest first: ``method``, ``params`` and
        ``http_request`` (the number of the HTTP request that carried it, so
        calls of one batch share it)."""
        with self._lock:
            return [dict(entry) for entry in self._log]

    # -------------------------------------------------------------- serving

    def _pick(self, method: str | None, params: Any) -> _Rule | None:
        for rule in self._rules:
            if rule.applies_to(method, params):
                return rule if rule.take() else None
        if self._default is not None and self._default.take():
            return self._default
        return None

    async def _handle_rpc(self, request: web.Request) -> web.StreamResponse:
        if request.method != "POST":
            return web.Response(status=405, text="JSON-RPC wants POST\n", headers={"Allow": "POST"})
        raw = await request.read()
        try:
            payload = json.loads(raw)
        except ValueError:
            payload = None
        batch = isinstance(payload, list)
        if batch:
            calls = payload
        elif isinstance(payload, dict):
            calls = [payload]
        else:
            calls = []

        with self._lock:
            if request.transport is not None and request.transport not in self._seen_transports:
                self._seen_transports.add(request.transport)
                self._connections += 1
            self._http_requests += 1
            seq = self._http_requests
            if batch:
                self._batch_requests += 1
            self._follow_schedule_locked()
            fired: list[_Rule | None] = []
            for call in calls:
                method = call.get("method") if isinstance(call, dict) else None
                method = method if isinstance(method, str) else None
                params = call.get("params") if isinstance(call, dict) else None
                self._log.append({"method": method, "params": params, "http_request": seq})
                if method is not None:
                    self._methods[method] += 1
                    if method == "eth_call" and isinstance(params, list) and params and isinstance(params[0], dict):
                        to = params[0].get("to")
                        if isinstance(to, str):
                            self._eth_call_to[to.lower()] += 1
                rule = self._pick(method, params)
                if rule is not None and rule.injects:
                    self._faults[method or "<invalid>"] += 1
                fired.append(rule)
            # Bodies without calls (not JSON, empty batch) still meet the
            # default, so a dead endpoint stays dead for them too.
            if not calls and self._default is not None and self._default.take():
                request_rules = [self._default]
            else:
                request_rules = list({id(r): r for r in fired if r is not None}.values())

        latency = max((r.latency_ms for r in request_rules), default=0.0)
        try:
            if latency and await self._stopped_within(latency / 1000.0):
                return await self._hang_up(request)
            if any(r.silence for r in request_rules):
                await self._stopped_within(None)
                return await self._hang_up(request)
        except asyncio.CancelledError:
            # The client hung up while the answer was held back (a raced request
            # that lost, a deadline).
            with self._lock:
                self._abandoned += 1
            raise
        if any(r.drop for r in request_rules):
            return await self._hang_up(request)

        gzip_mode: bool | str = False
        headers: dict[str, str] = {}
        delivery: dict[str, Any] = {}
        for rule in request_rules:
            headers.update(rule.headers)
            if rule.gzip == "force" or (rule.gzip and not gzip_mode):
                gzip_mode = rule.gzip
            for name, value in rule.wire.items():
                delivery.setdefault(name, value)
        raw_gzip = delivery.pop("raw_gzip_body", None)

        status_rule = next((r for r in request_rules if r.http_status is not None), None)
        if status_rule is not None:
            status = status_rule.http_status
            assert status is not None
            text = status_rule.body
            if text is None:
                try:
                    text = f"{status} {HTTPStatus(status).phrase}\n"
                except ValueError:
                    text = f"{status}\n"
            return await self._answer(
                request, status, "text/plain; charset=utf-8", text.encode(), gzip_mode, headers, delivery
            )
        if raw_gzip is not None:
            headers = {**headers, "Content-Encoding": "gzip"}
            return await self._answer(request, 200, "application/json", raw_gzip, False, headers, delivery)

        touched = [i for i, r in enumerate(fired) if r is not None and r.per_call(calls[i])]
        if not touched:
            up = await self._forward(raw)
            return await self._answer(request, up.status, up.content_type, up.body, gzip_mode, headers, delivery)

        head = None
        if any(isinstance(calls[i], dict) and fired[i].needs_head(calls[i]) for i in touched):  # type: ignore
            head = await self._upstream_head()

        answers, sent = self._before_forwarding(calls, fired, touched, head)
        forwarded = [i for i in range(len(calls)) if answers[i] is None]
        status = 200
        if forwarded:
            if all(sent[i] is calls[i] for i in forwarded) and len(forwarded) == len(calls):
                body = raw
            elif batch:
                body = _dump([sent[i] for i in forwarded])
            else:
                body = _dump(sent[0])
            up = await self._forward(body)
            try:
                parsed = json.loads(up.body)
            except ValueError:
                parsed = None
            # An answer we cannot line up with the calls (an error page, a
            # whole-batch error object) goes back as the upstream sent it.
            if batch and isinstance(parsed, list):
                by_id: dict[str, collections.deque] = collections.defaultdict(collections.deque)
                for item in parsed:
                    if isinstance(item, dict):
                        by_id[_id_key(item.get("id"))].append(item)
                for i in forwarded:
                    call = calls[i]
                    if isinstance(call, dict) and "id" in call:
                        queue = by_id.get(_id_key(call["id"]))
                        if queue:
                            answers[i] = queue.popleft()
            elif not batch and isinstance(parsed, dict):
                answers[0] = parsed
            else:
                return await self._answer(request, up.status, up.content_type, up.body, gzip_mode, headers, delivery)
            status = up.status

        taken = {_id_key(c.get("id")) for c in calls if isinstance(c, dict)}
        for i in touched:
            rule, answer = fired[i], answers[i]
            assert rule is not None
            if not isinstance(answer, dict):
                continue
            if i in forwarded and "result" in answer and isinstance(sent[i], dict):
                self._rewrite_forwarded(rule, sent[i], answer, head)
            rewrite.relabel(rule.rewrites, answer, taken)
        out = [a for a in answers if a is not None] if batch else answers[0]
        return await self._answer(request, status, "application/json", _dump(out), gzip_mode, headers, delivery)

    @staticmethod
    def _before_forwarding(
        calls: list, fired: list[_Rule | None], touched: list[int], head: int | None
    ) -> tuple[list[Any], list[Any]]:
        """The answers of the calls the proxy answers itself (None for the
        others), and the calls to send upstream (the originals but where a
        rule changes them)."""
        answers: list[Any] = [None] * len(calls)
        sent: list[Any] = list(calls)
        for i in touched:
            rule, call = fired[i], calls[i]
            assert rule is not None
            own: rewrite.Answer | None = None
            if rule.jsonrpc_error is not None:
                own = rewrite.Answer(error=dict(rule.jsonrpc_error))
            else:
                outcome = rewrite.before(rule.rewrites, call, head)
                if isinstance(outcome, rewrite.Answer):
                    own = outcome
                else:
                    sent[i] = outcome
                    if rule.log_limit is not None:
                        error = rule.log_limit.before(outcome, _lagging(rule, head))
                        if error is not None:
                            own = rewrite.Answer(error=error)
            if own is not None:
                answer: dict[str, Any] = {"jsonrpc": "2.0", "id": call.get("id") if isinstance(call, dict) else None}
                if own.error is not None:
                    answer["error"] = own.error
                else:
                    answer["result"] = own.result
                answers[i] = answer
        return answers, sent

    @staticmethod
    def _rewrite_forwarded(rule: _Rule, call: dict, answer: dict, head: int | None) -> None:
        """A forwarded answer's result as the rule wants it: the provider's
        limit on the real logs first, then the rewrites of rewrite.after."""
        result = answer["result"]
        if call.get("method") == "eth_getLogs" and isinstance(result, list):
            if rule.log_limit is not None:
                error = rule.log_limit.after(call, result, _lagging(rule, head))
                if error is not None:
                    del answer["result"]
                    answer["error"] = error
                    return
            if rule.duplicate_logs:
                answer["result"] = [entry for entry in result for _ in (0, 1)]
        rewrite.after(rule.rewrites, call, answer, head)

    async def _upstream_head(self) -> int | None:
        """The upstream's current block number, asked outside the client's
        calls (not counted); None when it cannot be had."""
        ask = {"jsonrpc": "2.0", "id": "fault-proxy-head", "method": "eth_blockNumber", "params": []}
        up = await self._forward(_dump(ask))
        try:
            return int(json.loads(up.body)["result"], 16)
        except (ValueError, KeyError, TypeError):
            return None

    async def _stopped_within(self, seconds: float | None) -> bool:
        assert self._stopping is not None
        try:
            await asyncio.wait_for(self._stopping.wait(), seconds)
            return True
        except asyncio.TimeoutError:
            return False

    async def _hang_up(self, request: web.Request) -> web.StreamResponse:
        if request.transport is not None:
            request.transport.close()
        # Losing the connection cancels this handler (handler_cancellation),
        # so nothing is ever written; stop() ends the wait otherwise.
        await self._stopped_within(None)
        raise asyncio.CancelledError()

    async def _forward(self, body: bytes) -> _Upstream:
        assert self._session is not None
        try:
            async with self._session.post(
                self.upstream_url, data=body, headers={"Content-Type": "application/json"}
            ) as resp:
                data = await resp.read()
                return _Upstream(resp.status, resp.headers.get("Content-Type", "application/json"), data)
        except (aiohttp.ClientError, asyncio.TimeoutError) as exc:
            text = f"upstream unreachable: {type(exc).__name__}: {exc}\n"
            return _Upstream(502, "text/plain; charset=utf-8", text.encode())

    async def _answer(
        self,
        request: web.Request,
        status: int,
        content_type: str,
        body: bytes,
        gzip_mode: bool | str,
        headers: dict[str, str],
        delivery: dict[str, Any],
    ) -> web.StreamResponse:
        out_headers = {"Content-Type": content_type, **headers}
        if gzip_mode == "force" or (gzip_mode and _accepts_gzip(request.headers.get("Accept-Encoding", ""))):
            body = gzip_lib.compress(body, compresslevel=6)
            out_headers["Content-Encoding"] = "gzip"
            out_headers["Vary"] = "Accept-Encoding"
        response = await wire.deliver(request, status, out_headers, body, delivery, self._stopped_within)
        if response is None:  # cut short on purpose, or the proxy is stopping
            return await self._hang_up(request)
        return response

    # ---------------------------------------------------------- control API

    async def _handle_control(self, request: web.Request) -> web.StreamResponse:
        action = request.match_info["action"].strip("/")
        verb = request.method
        try:
            if verb == "GET" and action == "counters":
                return web.json_response(self.counters())
            if verb == "GET" and action == "requests":
                return web.json_response(self.requests())
            if verb == "GET" and action == "rules":
                return web.json_response(self.rules())
            if verb == "GET" and action == "schedule":
                return web.json_response(self.schedule())
            if verb == "POST" and action in ("rules", "default", "clear", "reset", "schedule"):
                raw = await request.read()
                body = json.loads(raw) if raw.strip() else {}
                if action == "rules":
                    self.set_rules(body)
                elif action == "schedule":
                    if isinstance(body, dict) and set(body) <= {"phases", "repeat"} and "phases" in body:
                        self.set_schedule(body["phases"], body.get("repeat", True))
                    else:
                        self.set_schedule(body)
                elif action == "default":
                    if not isinstance(body, dict):
                        raise ValueError(f"default actions are a JSON object, got {body!r}")
                    self.set_default(**body)
                elif action == "clear":
                    self.clear_rules()
                else:
                    self.reset_counters()
                return web.json_response({"ok": True})
        except ValueError as exc:  # json.JSONDecodeError is one too
            return web.json_response({"ok": False, "error": str(exc)}, status=400)
        return web.json_response({"ok": False, "error": f"no {verb} {_CONTROL_PREFIX}/{action}"}, status=404)


def _make_self_signed_cert(directory: str) -> tuple[str, str]:
    openssl = shutil.which("openssl")
    if openssl is None:
        raise RuntimeError("the openssl command is needed for tls=True (scripts/setup.sh installs it)")
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        [
            openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
            "-subj", "/CN=localhost", "-days", "1",
            # With the names in place, trusting this cert is the only thing a
            # client lacks, so a refusal is about trust, not a name mismatch.
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout", key, "-out", cert,
        ],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    return cert, key


def _json_arg(text: str) -> Any:
    """A command-line JSON value, inline or ``@path`` of a file holding it."""
    if text.startswith("@"):
        try:
            with open(text[1:], encoding="utf-8") as f:
                text = f.read()
        except OSError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
    try:
        return json.loads(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"not JSON: {exc}") from None


def _configure(proxy: FaultProxy, args: argparse.Namespace) -> None:
    for spec in args.rule or ():
        proxy.set_rules(spec)
    if args.default is not None:
        proxy.set_default(**args.default)
    if args.schedule is not None:
        body = args.schedule
        if isinstance(body, dict) and "phases" in body:
            proxy.set_schedule(body["phases"], body.get("repeat", True))
        else:
            proxy.set_schedule(body)


async def _serve(proxy: FaultProxy) -> None:
    await proxy.start()
    print(f"PROXY_URL={proxy.url}", flush=True)
    if proxy.cert_path:
        print(f"PROXY_CERT={proxy.cert_path}", flush=True)
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    try:
        await done.wait()
    finally:
        await proxy.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tests.devnet.fault_proxy", description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", required=True, help="JSON-RPC URL to forward to")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a fresh self-signed certificate")
    parser.add_argument(
        "--rule",
        action="append",
        type=_json_arg,
        metavar="JSON",
        help='rule(s) to start with, as POST /__proxy/rules takes them, e.g. \'{"method": "eth_getLogs", '
        '"drop_logs": 2}\'; repeatable; @FILE reads the JSON from a file',
    )
    parser.add_argument("--default", type=_json_arg, metavar="JSON", help="default actions, as POST /__proxy/default")
    parser.add_argument(
        "--schedule", type=_json_arg, metavar="JSON", help="rule phases, as POST /__proxy/schedule takes them"
    )
    args = parser.parse_args(argv)
    if args.default is not None and not isinstance(args.default, dict):
        parser.error("--default takes a JSON object of actions")
    proxy = FaultProxy(args.upstream, tls=args.tls, port=args.port)
    try:
        _configure(proxy, args)  # refused rules stop it before it serves
    except ValueError as exc:
        parser.error(str(exc))
    asyncio.run(_serve(proxy))
    return 0


if __name__ == "__main__":
    sys.exit(main())
