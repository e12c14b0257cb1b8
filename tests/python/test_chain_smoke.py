"""The test chain and the fault proxy work together: what the other tests rely on."""

import json
import urllib.error
import urllib.request

import pytest

from tests.devnet.fault_proxy import FaultProxy


def post(url, payload):
    request = urllib.request.Request(url, json.dumps(payload).encode(), {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())


def test_proxy_passes_the_chain_through_and_injects_faults(devnet, devnet_record):
    with FaultProxy.start_in_thread(devnet.url) as proxy:
        answer = post(proxy.url, {"jsonrpc": "2.0", "id": 1, "method": "eth_chainId", "params": []})
        assert int(answer["result"], 16) == 1

        proxy.set_rule("eth_blockNumber", http_status=429)
        with pytest.raises(urllib.error.HTTPError) as info:
            post(proxy.url, {"jsonrpc": "2.0", "id": 2, "method": "eth_blockNumber", "params": []})
        assert info.value.code == 429

        proxy.set_rule("eth_getLogs", duplicate_logs=True)
        block = hex(devnet_record["swaps"][0]["block_number"])
        logs = post(
            proxy.url,
            {"jsonrpc": "2.0", "id": 3, "method": "eth_getLogs", "params": [{"fromBlock": block, "toBlock": block}]},
        )["result"]
        direct = post(
            devnet.url,
            {"jsonrpc": "2.0", "id": 3, "method": "eth_getLogs", "params": [{"fromBlock": block, "toBlock": block}]},
        )["result"]
        assert len(logs) == 2 * len(direct) > 0
        assert proxy.counters()["methods"]["eth_getLogs"] == 1
