"""A range with far more distinct addresses than the decoders' checksum memory
holds: every row must arrive with its own addresses, whole and right."""

import pytest

import quorvane
from tests.devnet.bulk import emit_swap_logs
from tests.devnet.chain import checksum, to_int, topic_address
from tests.devnet.devnet import Devnet
from tests.devnet.scenario import V2_SWAP_TOPIC

LOGS = 20_000


@pytest.fixture(scope="module")
def distinct_chain():
    """A devnet of its own with 20,000 V2-shaped Swap logs, no two of them sharing
    a sender or a recipient, and the devnet's own list of those logs."""
    net = Devnet.start(chain_id=1)
    try:
        spam = emit_swap_logs(net, count=LOGS, emitters=2, distinct_addresses=True)
        logs = net.rpc("eth_getLogs", [{"fromBlock": hex(spam["from_block"]), "toBlock": hex(spam["to_block"]),
                                        "topics": [[V2_SWAP_TOPIC]]}])
        yield net, spam, logs
    finally:
        net.stop()


async def test_every_row_keeps_its_own_addresses(distinct_chain):
    net, spam, logs = distinct_chain
    expected = {
        (log["transactionHash"], to_int(log["logIndex"])): (
            to_int(log["blockNumber"]),
            checksum(log["address"]),
            topic_address(log["topics"][1]),
            topic_address(log["topics"][2]),
        )
        for log in logs
    }
    assert len(expected) == LOGS
    assert len({taker for _, _, taker, _ in expected.values()}) == LOGS
    assert len({recipient for _, _, _, recipient in expected.values()}) == LOGS

    stream = quorvane.stream_dex_swaps(["uniswap_v2"], spam["from_block"], spam["to_block"], None, None, [net.url],
                                       None, None, None, None)
    got = {}
    async for batch in stream:
        batch.validate(full=True)  # invalid UTF-8 in a text column fails here
        columns = batch.to_pydict()
        for row in zip(columns["tx_hash"], columns["log_index"], columns["block_number"], columns["pool_address"],
                       columns["taker"], columns["recipient"]):
            assert (row[0], row[1]) not in got, "each log once"
            got[(row[0], row[1])] = row[2:]
    assert got.keys() == expected.keys(), "every log arrives"
    wrong = [k for k, v in got.items() if v != expected[k]]
    assert not wrong, f"{len(wrong)} rows with wrong addresses, first {wrong[0]}: {got[wrong[0]]} != {expected[wrong[0]]}"
