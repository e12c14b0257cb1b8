"""Logs without their transaction hash or index (a pending or malformed answer)
would all share one identity and collapse into one row. Such an answer is a
failure of the endpoint that gave it: the stream takes another endpoint's answer
or says why it has none, and never drops swaps in silence."""

import pytest

import quorvane

from test_streams import BOTH, key
from test_streams import rows_and_errors as drain


def busiest_block(record):
    counts = {}
    for s in record["swaps"]:
        counts[s["block_number"]] = counts.get(s["block_number"], 0) + 1
    return max(counts, key=counts.get)


@pytest.mark.parametrize(
    "fault,field",
    [("delete_field", "transactionHash"), ("null_field", "logIndex"), ("delete_field", "blockNumber")],
)
async def test_the_only_endpoint_answering_them_gives_an_error_item(devnet, devnet_record, make_proxy, fault, field):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", **{fault: field})
    block = busiest_block(devnet_record)
    want = [s for s in devnet_record["swaps"] if s["block_number"] == block]
    assert len(want) >= 2
    stream = quorvane.stream_dex_swaps(BOTH, block, block, None, None, [proxy.url], None, None, None, None)
    rows, errors = await drain(stream)
    assert rows == [], "no row is made from such logs"
    assert errors, "the failure reaches the consumer"
    assert all(e.startswith("Error in stream: Error fetching logs for uniswap_v") for e in errors), errors
    assert any(f"'{field}' is missing" in e for e in errors), errors


async def test_another_endpoint_answers_in_their_place(devnet, devnet_record, make_proxy):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", delete_field=["transactionHash", "logIndex"])
    # The right answers come later than the faulty ones, so a faulty answer taken
    # as a success would win every race.
    slower = make_proxy()
    slower.set_rule("eth_getLogs", latency_ms=300)
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    stream = quorvane.stream_dex_swaps(BOTH, first, last, None, 5, [proxy.url, slower.url], None, None, None, None)
    rows, errors = await drain(stream)
    assert proxy.counters()["methods"].get("eth_getLogs", 0) > 0, "the faulty endpoint was asked"
    assert errors == []
    assert sorted(map(key, rows)) == sorted((s["tx_hash"], s["log_index"]) for s in devnet_record["swaps"])
