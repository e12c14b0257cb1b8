"""quorvane.bulk on busy blocks (a hundred transactions a block, a fifth of
them swaps): each block read the cheapest way with every row as the chain
recorded it, hostile transaction answers failing out loud, an endpoint's
refusal of a method remembered, and short ranges worked on concurrently."""

import pytest

from quorvane import bulk

from tests.devnet.busy import build_busy
from tests.devnet.devnet import Devnet

FIELDS = [
    "block_number", "block_hash", "block_timestamp", "log_index", "tx_hash", "tx_from", "tx_to", "pool_address",
    "dex_protocol", "token_sold_amount_raw", "token_bought_amount_raw",
]


@pytest.fixture(scope="module")
def busy_chain():
    net = Devnet.start(chain_id=1)
    try:
        yield net, build_busy(net, blocks=8, per_block=100, swaps_per_block=20)
    finally:
        net.stop()


@pytest.fixture
def proxy_for(busy_chain):
    from tests.devnet.proxy_process import ProxyProcess

    started = []

    def make():
        proxy = ProxyProcess(busy_chain[0].url)
        started.append(proxy)
        return proxy

    yield make
    for proxy in started:
        proxy.stop()


def assert_rows(rows, busy):
    got = [{f: r[f] for f in FIELDS} for r in rows]
    assert got == busy["swaps"]


def read(url, busy, **options):
    stream = bulk.stream_swaps([url], busy["from_block"], busy["to_block"], **options)

    async def collect():
        return [row async for batch in stream for row in batch.to_pylist()]

    import asyncio

    rows = asyncio.run(collect())
    return rows, stream.stats()


@pytest.mark.parametrize(
    "way, counter",
    [("auto", "blocks_by_hash"), ("by_hash", "blocks_by_hash"), ("whole", "blocks_whole"), ("receipts", "blocks_receipts")],
)
def test_every_way_of_reading_blocks_gives_the_recorded_rows(busy_chain, way, counter):
    net, busy = busy_chain
    rows, stats = read(net.url, busy, block_reads=way)
    assert_rows(rows, busy)
    assert stats["errors"] == 0
    assert stats[counter] == busy["blocks"], stats


def test_busy_blocks_cost_a_fraction_of_reading_them_whole(busy_chain):
    net, busy = busy_chain
    _, whole = read(net.url, busy, block_reads="whole")
    _, auto = read(net.url, busy)
    # A fifth of each block's transactions swap, the others carry KB of call data.
    assert auto["bytes_inflated"] * 3 <= whole["bytes_inflated"], (auto, whole)


@pytest.mark.parametrize(
    "rule, message",
    [
        ({"null_result": True}, "no endpoint knows transaction"),
        ({"null_field": "blockHash"}, "names another block"),
        ({"delete_field": "from"}, "has no readable sender"),
        ({"null_field": "blockNumber"}, "names no block"),
    ],
)
def test_a_swap_transaction_that_does_not_read_fails_its_range(busy_chain, proxy_for, rule, message):
    net, busy = busy_chain
    proxy = proxy_for()
    proxy.set_rule("eth_getTransactionByHash", **rule)
    with pytest.raises(RuntimeError, match=message):
        bulk.read_swaps([proxy.url], busy["from_block"], busy["to_block"], block_reads="by_hash")


def test_receipts_an_endpoint_lacks_are_not_asked_again(busy_chain, proxy_for):
    net, busy = busy_chain
    proxy = proxy_for()
    proxy.set_rule("eth_getBlockReceipts", jsonrpc_error={"code": -32601, "message": "the method eth_getBlockReceipts does not exist/is not available"})
    # Ranges of two blocks one after another: only the first asks for receipts.
    rows, stats = read(proxy.url, busy, block_reads="receipts", initial_blocks=2, ranges_ahead=1)
    assert_rows(rows, busy)
    assert stats["blocks_by_hash"] == busy["blocks"] and stats["blocks_receipts"] == 0
    assert proxy.counters()["methods"]["eth_getBlockReceipts"] == 2


def test_a_short_range_is_worked_on_concurrently(busy_chain, proxy_for):
    net, busy = busy_chain
    proxy = proxy_for()
    proxy.set_default(latency_ms=100)
    rows, stats = read(proxy.url, busy)
    assert_rows(rows, busy)
    # Eight blocks under the default 100-block first range: split, not one request.
    assert stats["ranges"] >= 4, stats
    counted = proxy.counters()
    assert counted["methods"]["eth_getLogs"] >= 4
    assert counted["connections"] >= 4, "requests were in flight together"


@pytest.mark.parametrize("way, by_hash", [("auto", True), ("whole", False)])
def test_the_export_command_reads_blocks_as_told(busy_chain, proxy_for, tmp_path, way, by_hash):
    import pyarrow.parquet as pq
    from cli_support import run_cli

    net, busy = busy_chain
    proxy = proxy_for()
    done = run_cli("export", "--rpc", proxy.url, "--from-block", busy["from_block"], "--to-block", busy["to_block"],
                   "--out", tmp_path / "out", "--quiet", "--block-reads", way, cwd=tmp_path)  # fmt: skip
    assert done.returncode == 0, done.stderr
    rows = pq.read_table(tmp_path / "out").sort_by([("block_number", "ascending"), ("log_index", "ascending")]).to_pylist()
    assert_rows(rows, busy)
    asked = proxy.counters()["methods"].get("eth_getTransactionByHash", 0)
    assert (asked > 0) == by_hash, proxy.counters()["methods"]
