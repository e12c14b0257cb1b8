"""Endpoints that answer fast and wrong, lag behind, or sit on another chain: the
streams still deliver every swap with its values, or say why they cannot."""

import textwrap

import pytest

import quorvane

from test_streams import (BOTH, COLUMNS, assert_row, collect_batches, expected_by_key, key,
                          rows_and_errors)

# What a lying endpoint answers at once, while an honest one answers a little later.
LIES = [
    pytest.param("eth_getLogs", {"empty_logs": True}, id="no-logs"),
    pytest.param("*", {"head_lag": 6}, id="lagging-node"),
    pytest.param("eth_getLogs", {"wrong_id": True}, id="answer-to-another-request"),
    pytest.param("eth_getLogs", {"shift_logs": 1000}, id="logs-of-other-blocks"),
    pytest.param("eth_getLogs", {"log_topic0": "0x" + "ab" * 32}, id="logs-of-another-event"),
    pytest.param("eth_getTransactionByHash", {"null_result": True}, id="unknown-transaction"),
    pytest.param("eth_getBlockByNumber", {"null_result": True}, id="unknown-block"),
]


@pytest.mark.parametrize("method, lie", LIES)
async def test_a_fast_wrong_endpoint_costs_no_swap(devnet, devnet_record, make_proxy, method, lie):
    liar, honest = make_proxy(), make_proxy()
    liar.set_rule(method, **lie)
    honest.set_rule("*", latency_ms=60)
    # The honest endpoint first: USD prices are read from the first endpoint alone.
    stream = quorvane.stream_dex_swaps(BOTH, devnet_record["from_block"], devnet_record["to_block"], None, 10,
                                       [honest.url, liar.url], True, True, None, None)
    rows, errors = await rows_and_errors(stream)
    expected = expected_by_key(devnet_record)
    assert errors == []
    assert sorted(map(key, rows)) == sorted(expected), "every swap exactly once"
    for row in rows:
        want = expected[key(row)]
        assert_row(row, want, COLUMNS)


async def test_with_only_a_liar_the_gap_is_said_not_hidden(devnet, devnet_record, make_proxy):
    liar = make_proxy()
    liar.set_rule("eth_getLogs", shift_logs=1000)
    first = devnet_record["from_block"]
    stream = quorvane.stream_dex_swaps(["uniswap_v2"], first, first, None, 1, [liar.url], None, None, None, None)
    with pytest.raises(RuntimeError, match=r"Error in stream: Error fetching logs for uniswap_v2 blocks"):
        while await stream.recv() is not None:
            pass


async def test_logs_said_removed_are_not_swaps(devnet, devnet_record, make_proxy):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", removed_logs=True)
    stream = quorvane.stream_dex_swaps(BOTH, devnet_record["from_block"], devnet_record["to_block"], None, 10,
                                       [proxy.url], None, None, None, None)
    assert await collect_batches(stream) == []


def test_an_endpoint_of_another_chain_is_left_out(devnet, make_proxy, run_python):
    same, other = make_proxy(), make_proxy()
    other.set_rule("*", chain_id=5)
    code = textwrap.dedent(
        f"""
        import asyncio, quorvane
        async def main():
            client = quorvane.Client([{other.url!r}, {devnet.url!r}, {same.url!r}])
            print("chain", await client.get_chain_id())
            try:
                quorvane.Client([{devnet.url!r}, {other.url!r}])
            except Exception as e:
                print("refused:", e)
        asyncio.run(main())
        """
    )
    other.reset_counters()
    done = run_python(code, env={"QUORVANE_LOG": "warn", "QUORVANE_LOG_STYLE": "never"})
    assert done.returncode == 0, done.stderr
    assert "chain 1" in done.stdout
    assert f"⚠️ Leaving out {other.url}: it reports chain ID 5, the other endpoints 1" in done.stderr
    assert "refused: The RPC endpoints disagree on the chain" in done.stdout, done.stdout
