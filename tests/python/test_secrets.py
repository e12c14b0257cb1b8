"""Endpoint secrets on every way out of the Python side: the command's errors,
progress lines and manifest, `quorvane endpoints`, quorvane.dask's partition
failures and worker logs, and _dataset's SourceError, also through the pacing
relay of --max-requests-per-second. Credentials, path and query never show;
scheme, host and port do, tagged as the extension tags them."""

import asyncio
import re
import textwrap

import pytest
from cli_support import run_cli

from quorvane._dataset.masking import mask_url
from quorvane._dataset.source import SourceError, SourceSettings, fetch_partition

SECRETS = ("alice", "s3cretpw", "KEY123", "abc12", "zzz")

# What the proxy does: fail every log request, refuse everything, or refuse in
# words that repeat the key and user (as some providers' error texts do), in
# an HTTP error body or a JSON-RPC error.
FAULTS = {
    "logs": {"method": "eth_getLogs", "jsonrpc_error": {"code": -32000, "message": "upstream busy"}},
    "refused": {"method": "*", "http_status": 403},
    "echo-http": {"method": "eth_getLogs", "http_status": 401, "body": '{"error":"invalid project id KEY123 for alice"}'},
    "echo-rpc": {"method": "*", "jsonrpc_error": {"code": -32001, "message": "bad key KEY123 (abc12, zzz) of alice"}},
}


def keyed_urls(proxy):
    host = proxy.url.removeprefix("http://")
    # A 5-character path key too: every path is masked, whatever its length.
    return [f"http://alice:s3cretpw@{host}/v3/KEY123", f"http://{host}/abc12?apikey=zzz"]


def span(record):
    return record["from_block"], record["from_block"] + 3


def run_export(urls, record, tmp_path, extra):
    first, last = span(record)
    out = tmp_path / "out"
    rpc = [a for u in urls for a in ("--rpc", u)]
    done = run_cli("export", *rpc, "--from-block", first, "--to-block", last, "--out", out, *extra, cwd=tmp_path)
    manifest = (out / "_manifest.json").read_text() if (out / "_manifest.json").exists() else ""
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.splitlines()[-1].startswith("quorvane: error: "), done.stderr
    return done.stdout + done.stderr + manifest


def run_endpoints(urls, record, tmp_path, extra):
    done = run_cli("endpoints", *[a for u in urls for a in ("--rpc", u)], "--timeout", "20", cwd=tmp_path)
    assert "Traceback" not in done.stderr, done.stderr
    return done.stdout + done.stderr


def run_dask(urls, record, tmp_path, options, run_python):
    first, last = span(record)
    code = textwrap.dedent(f"""
        import distributed, quorvane.dask as qd
        if __name__ == "__main__":
            with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, distributed.Client(cluster) as client:
                ddf = qd.read_swaps({urls!r}, {first}, {last}, partition_blocks=10, **{options!r})
                try:
                    ddf.compute()
                    print("NO FAILURE")
                except qd.PartitionFailed as error:
                    print("FAILED", repr(error), str(error), error.reason)
                for logs in client.get_worker_logs().values():
                    for _, line in logs:
                        print("WORKER", line)
    """)
    done = run_python(code, timeout=300)
    assert done.returncode == 0 and "FAILED" in done.stdout, done.stdout + done.stderr
    return done.stdout + done.stderr


def run_source(urls, record, tmp_path, rate):
    first, last = span(record)
    settings = SourceSettings(tuple(urls), ("uniswap_v2", "uniswap_v3"), (), True, True, (("request_timeout", 10.0),))
    with pytest.raises(SourceError) as failed:
        asyncio.run(fetch_partition(settings, first, last, lambda batch: None, rate))
    return f"{failed.value} {failed.value!r} {settings!r}"


CASES = [
    pytest.param(run_export, [], "logs", id="export"),
    pytest.param(run_export, ["--max-requests-per-second", "100"], "logs", id="export-paced"),
    pytest.param(run_export, ["--workers", "1", "--retries", "0"], "logs", id="export-cluster"),
    pytest.param(run_export, [], "refused", id="export-no-endpoint"),
    pytest.param(run_export, [], "echo-http", id="export-echoed-key"),
    pytest.param(run_endpoints, [], "logs", id="endpoints"),
    pytest.param(run_endpoints, [], "echo-rpc", id="endpoints-echoed-key"),
    pytest.param(run_dask, {}, "logs", id="dask"),
    pytest.param(run_dask, {"max_requests_per_second": 100}, "logs", id="dask-paced"),
    pytest.param(run_source, None, "logs", id="source"),
    pytest.param(run_source, 100.0, "logs", id="source-paced"),
    pytest.param(run_source, None, "echo-rpc", id="source-echoed-key"),
]


@pytest.mark.parametrize("entry, extra, fault", CASES)
def test_endpoint_secrets_never_leave_the_process(devnet_record, make_proxy, run_python, tmp_path, entry, extra,
                                                   fault):
    proxy = make_proxy()
    proxy.set_rules(FAULTS[fault])
    urls = keyed_urls(proxy)
    if entry is run_dask:
        text = entry(urls, devnet_record, tmp_path, extra, run_python)
    else:
        text = entry(urls, devnet_record, tmp_path, extra)

    for secret in SECRETS:
        assert secret not in text, f"{secret!r} shown in: {text}"
    port = proxy.url.rsplit(":", 1)[1]
    # The endpoint is named by its host and port, as the extension masks it:
    # never by the pacing relay's URL, which is on 127.0.0.1 too.
    assert any(mask_url(url) in text for url in urls), text
    assert set(re.findall(r"http://127\.0\.0\.1:(\d+)", text)) == {port}, text
    if fault.startswith("echo"):
        # The endpoint's words are there, without the secrets they repeated.
        assert "<masked>" in text, text
