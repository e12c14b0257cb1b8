"""One token whose metadata cannot be read, at the head of every chunk, must
cost only its own swaps their direction and USD value, never the whole batch."""

import pytest

import quorvane
from tests.devnet.bulk import run_bulk_swaps
from tests.devnet.chain import checksum, to_int
from tests.devnet.devnet import Devnet
from tests.devnet.scenario import V2_SWAP_TOPIC, V3_SWAP_TOPIC

BOTH = ["uniswap_v2", "uniswap_v3"]


def signed(word: str) -> int:
    value = int(word, 16)
    return value - (1 << 256) if value >> 255 else value


def token0_sold(log: dict) -> bool:
    data = log["data"][2:]
    words = [data[i : i + 64] for i in range(0, len(data), 64)]
    if log["topics"][0] == V2_SWAP_TOPIC:
        return int(words[0], 16) != 0  # amount0In
    return signed(words[0]) > 0  # the pool received token0


@pytest.fixture(scope="module")
def b32_first_chain():
    """A devnet of its own whose every block of new swaps starts with a swap of the
    pool of the token answering a bytes32 symbol, and the devnet's list of the logs."""
    net = Devnet.start(chain_id=1)
    try:
        record = net.record
        broken = {a for a, t in record["tokens"].items() if t["symbol_is_bytes32"]}
        lead = next(p for p in record["pools"] if {p["token0"], p["token1"]} & broken)
        bulk = run_bulk_swaps(net, swaps=60, swaps_per_tx=3, txs_per_block=2, lead_pool=lead["address"])
        logs = net.rpc("eth_getLogs", [{"fromBlock": hex(bulk["from_block"]), "toBlock": hex(bulk["to_block"]),
                                        "topics": [[V2_SWAP_TOPIC, V3_SWAP_TOPIC]]}])
        yield net, bulk, lead, logs
    finally:
        net.stop()


@pytest.mark.parametrize("batch_size", [None, 4])
async def test_every_other_swap_keeps_its_side_and_usd_value(b32_first_chain, batch_size):
    net, bulk, lead, logs = b32_first_chain
    record = net.record
    pools = {p["address"]: p for p in record["pools"]}
    # Pools whose swaps the default history values in USD (a stable coin or WETH
    # on one side): their bulk swaps must be valued too.
    valued = {s["pool_address"] for s in record["swaps"] if s["value_usd"] is not None}
    firsts = {}
    for log in logs:
        block = to_int(log["blockNumber"])
        firsts.setdefault(block, checksum(log["address"]))
    assert set(firsts.values()) == {lead["address"]}, "the fixture leads every block with the bytes32 pool"

    stream = quorvane.stream_dex_swaps(BOTH, bulk["from_block"], bulk["to_block"], None, batch_size, [net.url],
                                       None, True, None, None)
    rows = {}
    async for batch in stream:
        for row in batch.to_pylist():
            rows[(row["tx_hash"], row["log_index"])] = row
    assert len(rows) == len(logs)

    others = valued_rows = 0
    for log in logs:
        address = checksum(log["address"])
        if address == lead["address"]:
            continue
        others += 1
        row = rows[(log["transactionHash"], to_int(log["logIndex"]))]
        pool = pools[address]
        sold, bought = (pool["token0"], pool["token1"]) if token0_sold(log) else (pool["token1"], pool["token0"])
        where = (row["block_number"], row["log_index"], address)
        assert (row["token_sold_address"], row["token_bought_address"]) == (sold, bought), where
        assert row["token_sold_symbol"] == record["tokens"][sold]["symbol"], where
        assert row["token_bought_symbol"] == record["tokens"][bought]["symbol"], where
        assert row["token_sold_amount"] is not None and row["token_bought_amount"] is not None, where
        if address in valued:
            assert row["value_usd"] is not None and row["value_usd"] > 0, where
            valued_rows += 1
    assert others > 0 and valued_rows > 0
