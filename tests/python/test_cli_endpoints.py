"""`quorvane endpoints` against the test chain, a misbehaving proxy in front of
it and a dead address, on a terminal and in a pipe."""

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
