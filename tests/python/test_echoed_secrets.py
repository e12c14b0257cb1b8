"""An endpoint that repeats its key, its user and password or the whole request
URL in its error (an HTTP error body, a JSON-RPC error message) does not get
them out through the extension's own errors and log lines: quorvane.bulk, the
Client's queries and its streams show the endpoint's words with the secrets
of its configured URL masked. (test_secrets.py covers the Python command and
Dask on top; here nothing from the package's Python masking is in the way.)"""

import textwrap

import pytest

SECRETS = ("alice", "s3cretpw", "KEY123", "abc12", "zzz")


def keyed_url(proxy, secrets):
    host = proxy.url.removeprefix("http://")
    return f"http://alice:s3cretpw@{host}/v3/KEY123" if secrets == 0 else f"http://{host}/abc12?apikey=zzz"


# Every log request refused, in words that carry the secrets the endpoint was
# given. "invalid" makes the refusal final, so no retry pauses are waited out.
def echo_http(url):
    user, key = ("alice:s3cretpw", "KEY123") if "alice" in url else ("", "abc12 zzz")
    return {"method": "eth_getLogs", "http_status": 401, "body": f'{{"error":"invalid project id {key} for {user}"}}'}


def echo_rpc(url):
    key = "KEY123 of alice" if "alice" in url else "abc12 (zzz)"
    return {"method": "eth_getLogs", "jsonrpc_error": {"code": -32001, "message": f"invalid key {key}"}}


def echo_url(url):
    return {"method": "eth_getLogs", "http_status": 403, "body": f"invalid request to {url}"}


# Each entry prints "<name>: <exception>" for the failure it must raise.
PROGRAM = textwrap.dedent("""
    import asyncio, sys, quorvane
    from quorvane import bulk
    urls, first, last = {urls!r}, {first}, {last}

    def report(name, error):
        print(f"{{name}}: {{type(error).__name__}}: {{error}}", flush=True)

    try:
        bulk.read_swaps(urls, first, last)
        print("bulk: no error")
    except Exception as error:
        report("bulk", error)

    client = quorvane.Client(urls)

    async def queries():
        try:
            await client.get_logs(first, last, None)
            print("get_logs: no error")
        except Exception as error:
            report("get_logs", error)
        try:
            async for _ in client.stream_swaps(["uniswap_v2", "uniswap_v3"], first, last, batches=True):
                pass
            print("stream: no error")
        except Exception as error:
            report("stream", error)

    asyncio.run(queries())
""")


@pytest.mark.parametrize("fault", [echo_http, echo_rpc, echo_url])
def test_echoed_secrets_stay_out_of_errors_and_logs(devnet_record, make_proxy, run_python, fault):
    urls = []
    for secrets in (0, 1):
        proxy = make_proxy()
        urls.append(keyed_url(proxy, secrets))
        proxy.set_rules(fault(urls[-1]))
    first = devnet_record["from_block"]
    code = PROGRAM.format(urls=urls, first=first, last=first + 3)
    done = run_python(code, env={"QUORVANE_LOG": "debug", "QUORVANE_LOG_STYLE": "never"}, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    failures = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
    assert set(failures) == {"bulk", "get_logs", "stream"}, done.stdout

    shown = done.stdout + done.stderr
    for secret in SECRETS:
        assert secret not in shown, f"{secret!r} shown in: {shown}"
    # The endpoint's words are there, without the secrets they repeated.
    for name, failure in failures.items():
        assert "invalid" in failure and "<masked" in failure, f"{name}: {failure}"
