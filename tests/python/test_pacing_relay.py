"""The pacing relay behind --max-requests-per-second and quorvane.dask's
max_requests_per_second, asked directly over HTTP in front of the fault
proxy: it serves only the process that started it, passes the endpoint's
answer through (status and Retry-After included), and always answers before
the client's own request timeout would run out."""

import json
import time
import urllib.error
import urllib.request

import pytest

pytest.importorskip("aiohttp")
from quorvane._dataset.pacing import PacedEndpoints, relay_budget  # noqa: E402

REQUEST_TIMEOUT = 10.0  # the client's, as the relay is told it
CHAIN_ID_CALL = {"jsonrpc": "2.0", "id": 1, "method": "eth_chainId", "params": []}
# No environment proxy between the test and 127.0.0.1.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def post(url):
    """Status, headers and body of the relay's answer, waiting as the module's
    client does; a client-side time-out fails the test."""
    request = urllib.request.Request(url, data=json.dumps(CHAIN_ID_CALL).encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        with _OPENER.open(request, timeout=REQUEST_TIMEOUT) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def relay_url(relay, path):
    """The URL a caller would use: the relay's own, or one without its secret."""
    own = relay.urls[0]
    base, secret, _ = own.rsplit("/", 2)
    return {"own": own, "no-secret": f"{base}/0", "another-secret": f"{base}/{'x' * len(secret)}/0",
            "no-such-endpoint": f"{base}/{secret}/1"}[path]


def retry_after_within(low, high):
    return lambda value: value is not None and low <= int(value) <= high


CASES = [
    # rules for the proxy, calls per second, which URL, requests sent before, status, Retry-After check
    pytest.param([], 100.0, "own", 0, 200, None, id="its-own-process"),
    pytest.param([], 100.0, "no-secret", 0, 403, None, id="no-secret"),
    pytest.param([], 100.0, "another-secret", 0, 403, None, id="another-secret"),
    pytest.param([], 100.0, "no-such-endpoint", 0, 404, None, id="no-such-endpoint"),
    pytest.param([{"method": "*", "http_status": 429, "headers": {"Retry-After": "7"}}], 100.0, "own", 0, 429,
                 retry_after_within(7, 7), id="endpoint-says-retry-after"),
    pytest.param([{"method": "*", "silence": True}], 100.0, "own", 0, 504, None, id="silent-endpoint"),
    # One call per 20 s: the second call's turn is too far off to leave the endpoint time.
    pytest.param([], 0.05, "own", 1, 429, retry_after_within(1, 20), id="turn-too-late"),
]


@pytest.mark.parametrize("rules, rate, path, before, status, retry_after", CASES)
def test_relay_serves_its_process_and_answers_in_time(make_proxy, rules, rate, path, before, status, retry_after):
    proxy = make_proxy()
    proxy.set_rules(rules)
    relay = PacedEndpoints((proxy.url,), rate, REQUEST_TIMEOUT)
    try:
        for _ in range(before):
            assert post(relay.urls[0])[0] == 200
        proxy.reset_counters()
        started = time.monotonic()
        got, headers, body = post(relay_url(relay, path))
        took = time.monotonic() - started
    finally:
        relay.close()

    assert got == status, body
    if retry_after is not None:
        assert retry_after(headers.get("Retry-After")), dict(headers)
    calls = sum(proxy.counters()["methods"].values())
    if status == 200:
        assert json.loads(body)["result"] == "0x1" and calls == 1
    elif status in (403, 404) or path == "own" and before:
        assert calls == 0, "nothing reached the endpoint"
    if status == 504:
        # Before the client would give up: generous, the budget is 2 s short of it.
        assert took < REQUEST_TIMEOUT and relay_budget(REQUEST_TIMEOUT) < REQUEST_TIMEOUT
