"""`quorvane endpoints` against the test chain, a misbehaving proxy in front of
it and a dead address, on a terminal and in a pipe."""

import re

import pytest
from cli_support import run_cli, run_in_terminal

LOG_PROBE_BLOCKS = 10


@pytest.mark.parametrize("where", ["pipe", "terminal"])
def test_endpoints_shows_what_each_endpoint_answers(devnet, devnet_record, make_proxy, tmp_path, where):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", jsonrpc_error={"code": -32005, "message": "query returned more than 10000 results"})
    # A JSON-RPC array always carries net_version: refusing it refuses arrays.
    proxy.set_rule("net_version", http_status=400)
    keyed = proxy.url.replace("http://", "http://reader:hunter2@") + "/v3/0123456789abcdef0123456789abcdef"
    args = ["endpoints", "--rpc", devnet.url, "--rpc", keyed, "--rpc", "http://127.0.0.1:1", "--timeout", "5"]
    if where == "terminal":
        status, shown = run_in_terminal(*args, cwd=tmp_path)
        assert "┃" in shown and "\x1b[" in shown, "a rich table"
    else:
        done = run_cli(*args, cwd=tmp_path)
        status, shown = done.returncode, done.stdout
        assert done.stderr == "" and "\x1b" not in shown
        assert shown.splitlines()[0].split() == ["endpoint", "chain", "id", "head", "rtt", "ms", "eth_getLogs",
                                                 "batch", "arrays"]
    assert status == 1, "one endpoint did not answer"
    rows = {}
    for line in shown.splitlines():
        cells = [c.strip() for c in line.replace("│", "  ").split("  ") if c.strip()]
        if cells and cells[0].startswith("http://"):
            rows[cells[0]] = cells

    head = int(devnet.rpc("eth_blockNumber", []), 16)
    swap_logs = sum(1 for s in devnet_record["swaps"] if s["block_number"] > head - LOG_PROBE_BLOCKS)
    port = proxy.url.rsplit(":", 1)[1]
    masked = next(url for url in rows if url.startswith(f"http://127.0.0.1:{port}/<masked-"))
    assert rows[devnet.url][1:3] == ["1", str(head)] and float(rows[devnet.url][3]) >= 0
    assert rows[devnet.url][4:] == [f"yes ({swap_logs} swap logs in {LOG_PROBE_BLOCKS} blocks)", "yes"]
    assert rows[masked][1:3] == ["1", str(head)]
    assert rows[masked][4:] == ["no: -32005 query returned more than 10000 results", "no: HTTP 400 Bad Request"]
    assert rows["http://127.0.0.1:1"][1:] == ["-", "-", "-", "unreachable: cannot connect: Connection refused", "-"]
    for secret in ("reader", "hunter2", "0123456789abcdef"):
        assert secret not in shown
    assert proxy.counters()["batch_requests"] == 1


MIB = 1 << 20
BAD_CHAIN_ID = '{"jsonrpc":"2.0","id":1,"result":"0xzz"}'
DEADLINE = 3
COLUMNS = {"endpoint": 0, "chain id": 1, "head": 2, "rtt ms": 3, "eth_getLogs": 4, "batch arrays": 5}

# What the endpoint does; which cell then shows what; the exit status.
HOSTILE = [
    pytest.param([{"method": "*", "trickle": {"bytes": 1, "interval_ms": 500}}], "eth_getLogs",
                 f"unreachable: no complete answer within the {DEADLINE} s deadline", 1, id="trickles-bytes"),
    pytest.param([{"method": "*", "silence": True}], "eth_getLogs",
                 f"unreachable: no complete answer within the {DEADLINE} s deadline", 1, id="never-answers"),
    pytest.param([{"method": "eth_chainId", "raw_gzip_body": {"bomb": 64 * MIB}}], "eth_getLogs",
                 "bad answer: answer larger than 8 MiB inflated, not read further", 1, id="gzip-bomb"),
    pytest.param([{"method": "eth_getLogs", "http_status": 200, "body": "[" + " " * (9 * MIB) + "]"}], "eth_getLogs",
                 "no: answer larger than 8 MiB, not read further", 0, id="huge-answer"),
    pytest.param([{"method": "eth_chainId", "http_status": 200, "body": BAD_CHAIN_ID}], "eth_getLogs",
                 "bad answer: eth_chainId: not a hex quantity: '0xzz'", 1, id="chain-id-not-hex"),
    pytest.param([{"method": "net_version", "string_ids": True}], "batch arrays",
                 'no: answer ids (1, "2") are not the calls\' ids (1, 2)', 0, id="batch-ids-of-mixed-types"),
]


@pytest.mark.parametrize("rules, column, shown, status", HOSTILE)
def test_a_hostile_endpoint_is_one_row_within_the_deadline(make_proxy, tmp_path, rules, column, shown, status):
    proxy = make_proxy()
    proxy.set_rules(rules)
    # Generous: the deadline is 3 s for all of an endpoint's requests together.
    done = run_cli("endpoints", "--rpc", proxy.url, "--timeout", DEADLINE, cwd=tmp_path, timeout=120)
    assert done.stderr == "", done.stderr
    assert done.returncode == status, done.stdout
    lines = done.stdout.splitlines()
    assert len(lines) == 2, done.stdout
    row = re.split(r"\s{2,}", lines[1])
    assert row[0] == proxy.url
    assert row[COLUMNS[column]] == shown, row


@pytest.mark.parametrize("value", ["0", "-1", "nan", "inf", "soon"])
def test_a_timeout_that_is_no_duration_is_refused(tmp_path, value):
    done = run_cli("endpoints", "--rpc", "http://127.0.0.1:1", "--timeout", value, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("quorvane: error: argument --timeout: ") and len(done.stderr.splitlines()) == 1
