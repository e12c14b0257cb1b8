"""Uniswap V4 swaps on the bulk surface, on a devnet with the real PoolManager:
every V4 swap once, with the values its log and its pool's key give, beside
the V2/V3 swaps, through bulk.read_swaps, the export and Dask."""

import json

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from quorvane import bulk
from quorvane._export.manifest import VERSION as MANIFEST_VERSION

from tests.devnet.chain import checksum
from tests.devnet.devnet import Devnet
from tests.devnet.fault_proxy import FaultProxy
from tests.devnet.v4 import NATIVE, build_v4

from bulk_rows import BULK_COLUMNS, assert_bulk_row
from cli_support import run_cli
from test_streams import assert_row

V4_COLUMNS = BULK_COLUMNS


@pytest.fixture(scope="module")
def v4net():
    net = Devnet.start(chain_id=1)
    try:
        yield net, build_v4(net)
    finally:
        net.stop()


@pytest.fixture(scope="module")
def v4_rows(v4net):
    net, record = v4net
    table = bulk.read_swaps(net.url, record["from_block"], record["to_block"])
    table.validate(full=True)
    assert table.schema.names == BULK_COLUMNS
    assert table.schema.field("fee").type == pa.uint32()
    return table.to_pylist()


def assert_v4_rows(rows, record):
    assert [(r["block_number"], r["log_index"]) for r in rows] == [
        (s["block_number"], s["log_index"]) for s in record["swaps"]
    ], "every V4 swap once, in order"
    for row, want in zip(rows, record["swaps"]):
        assert_row(row, want, V4_COLUMNS)


def test_every_v4_swap_has_the_values_of_its_log_and_pool_key(v4net, v4_rows):
    _, record = v4net
    assert_v4_rows(v4_rows, record)


def test_the_sign_is_the_swappers_view(v4net, v4_rows):
    # The devnet checked each logged amount against the trader's balances: a
    # negative amount left the trader. The row must sell that currency.
    _, record = v4net
    for row, want in zip(v4_rows, record["swaps"]):
        amount0, amount1 = int(want["amount0"]), int(want["amount1"])
        paid0 = amount0 < 0
        assert (amount0 < 0) != (amount1 < 0), want["pool"]
        assert row["token_sold_address"] == (row["token0_address"] if paid0 else row["token1_address"])
        assert int(row["token_sold_amount_raw"]) == -(amount0 if paid0 else amount1)
        assert int(row["token_bought_amount_raw"]) == (amount1 if paid0 else amount0)


def test_pools_by_kind(v4net, v4_rows):
    net, record = v4net
    by_pool = {}
    for row, want in zip(v4_rows, record["swaps"]):
        by_pool.setdefault(want["pool"], []).append(row)
    assert set(by_pool) == {"ETH/USDC", "ETH/TKN", "TKN/TKN2 hooked"}
    for rows in by_pool.values():
        assert {r["pool_address"] for r in rows} == {record["pool_manager"]}
        assert {r["taker"] for r in rows} == {record["swap_router"]}
        assert {r["recipient"] for r in rows} == {None}
    # Native ETH: address zero, named and scaled like the chain's native token,
    # valued by the stablecoin beside it or by the feed.
    for name, method in (("ETH/USDC", "stable_passthrough"), ("ETH/TKN", "weth_chainlink")):
        for row in by_pool[name]:
            assert (row["token0_address"], row["token0_symbol"], row["token0_decimals"]) == (NATIVE, "ETH", 18)
            assert row["value_usd_method"] == method and row["value_usd"] > 0
            assert row["hooks"] == NATIVE
            assert row["fee"] == record["pools"][name]["fee"]
    # The hooked pool's key says "dynamic"; each swap logs the fee it paid.
    hooked = by_pool["TKN/TKN2 hooked"]
    assert {r["hooks"] for r in hooked} == {record["hook"]}
    assert [r["fee"] for r in hooked] == [5000, 10000, 10000]
    assert record["pools"]["TKN/TKN2 hooked"]["fee"] == 0x800000
    assert {r["value_usd"] for r in hooked} == {None}


def test_v4_beside_v2_and_v3(v4net, v4_rows):
    net, record = v4net
    base = net.record
    table = bulk.read_swaps(net.url, base["from_block"], record["to_block"])
    rows = table.to_pylist()
    assert len(rows) == len(base["swaps"]) + len(record["swaps"])
    older = [r for r in rows if r["dex_protocol"] != "uniswap_v4"]
    for row, want in zip(older, base["swaps"]):
        assert_bulk_row(row, want, base)
        assert (row["pool_id"], row["hooks"], row["fee"]) == (None, None, None)
    assert_v4_rows([r for r in rows if r["dex_protocol"] == "uniswap_v4"], record)
    # Asking for some protocols gives only theirs.
    only_v4 = bulk.read_swaps(net.url, base["from_block"], record["to_block"], ["uniswap_v4"]).to_pylist()
    assert_v4_rows(only_v4, record)
    without = bulk.read_swaps(net.url, base["from_block"], record["to_block"], ["uniswap_v2", "uniswap_v3"])
    assert without.num_rows == len(base["swaps"])
    # The chain's PoolManager is one of its canonical Uniswap factories.
    canonical = bulk.read_swaps(net.url, record["from_block"], record["to_block"], ["uniswap_v4"], factories="uniswap")
    assert_v4_rows(canonical.to_pylist(), record)


def test_a_pool_initialised_long_before_the_range_is_found_by_its_id(v4net):
    # One block, far above the Initialize logs: the key is looked up by id from block 0.
    net, record = v4net
    last = record["swaps"][-1]
    net.mine(3)
    rows = bulk.read_swaps(net.url, last["block_number"], last["block_number"] + 3, ["uniswap_v4"]).to_pylist()
    assert_v4_rows(rows, {"swaps": [last]})


def test_each_pool_key_is_looked_up_once_however_many_ranges_meet_it(v4net):
    # One block a range, eight ranges at once: each pool id is asked for in
    # one Initialize lookup of the run, not once per range that meets it.
    net, record = v4net
    with FaultProxy.start_in_thread(net.url) as proxy:
        rows = bulk.read_swaps(proxy.url, record["from_block"], record["to_block"], ["uniswap_v4"],
                               initial_blocks=1, max_blocks=1).to_pylist()
        lookups = [r["params"][0] for r in proxy.requests()
                   if r["method"] == "eth_getLogs" and r["params"][0].get("address") == record["pool_manager"].lower()]
    assert_v4_rows(rows, record)
    asked = [pool_id for q in lookups for pool_id in q["topics"][1]]
    assert sorted(asked) == sorted(p["id"] for p in record["pools"].values())


def test_a_missing_pool_key_fails_the_range_rather_than_giving_bare_rows(v4net):
    # An endpoint that hides every Initialize log of the chain's own
    # PoolManager (mainnet's, where the devnet put it): its pools were all
    # initialised, so the answer left them out. The run must say so, not hand
    # out rows with empty tokens.
    net, record = v4net
    assert record["pool_manager"] == "0x000000000004444c5dc75cB358380D2e3dE08A90"
    with FaultProxy.start_in_thread(net.url) as proxy:
        proxy.set_rule("eth_getLogs", match={"address": record["pool_manager"]}, empty_logs=True)
        with pytest.raises(RuntimeError, match="V4 pool keys did not read.*no Initialize log"):
            bulk.read_swaps(proxy.url, record["from_block"], record["to_block"], ["uniswap_v4"])


def test_swaps_of_another_emitter_without_pool_keys_give_rows_without_currencies(v4net):
    # Anyone can emit V4's events. Logs of a contract that is not the chain's
    # PoolManager, naming pools it never initialised, still give their rows,
    # without currencies, as a V2/V3 contract that names no tokens does.
    net, record = v4net
    other = checksum("0x00000000000000000000000000000000000beef1")
    with FaultProxy.start_in_thread(net.url) as proxy:
        proxy.set_rule("eth_getLogs", match={"fromBlock": record["from_block"]}, log_address=other)
        # One range, so that the rule (which spares the pool-key lookups) meets every swap log.
        rows = bulk.read_swaps(proxy.url, record["from_block"], record["to_block"], ["uniswap_v4"],
                               initial_blocks=1000, ranges_ahead=1).to_pylist()
    assert len(rows) == len(record["swaps"])
    for row, want in zip(rows, record["swaps"]):
        assert row["pool_address"] == other
        assert_row(row, want, ["tx_hash", "log_index", "pool_id", "fee", "token_bought_amount_raw", "token_sold_amount_raw"])
        for column in ("token0_address", "token1_address", "token_sold_address", "hooks", "pool_factory", "value_usd"):
            assert row[column] is None, column


@pytest.mark.parametrize("limit", [{"style": "range", "max_blocks": 50}, {"style": "too_high", "max_blocks": 30}],
                         ids=["names-its-width", "names-no-width"])
def test_pool_keys_are_found_where_a_provider_refuses_the_span_from_block_zero(v4net, limit):
    net, record = v4net
    with FaultProxy.start_in_thread(net.url) as proxy:
        proxy.set_rule("eth_getLogs", match={"address": record["pool_manager"]}, log_limit=limit)
        rows = bulk.read_swaps(proxy.url, record["from_block"], record["to_block"], ["uniswap_v4"]).to_pylist()
        lookups = [r["params"][0] for r in proxy.requests()
                   if r["method"] == "eth_getLogs" and r["params"][0].get("address") == record["pool_manager"].lower()]
    assert_v4_rows(rows, record)
    # Refused from block 0, then read in windows the provider takes, down to the pools' Initialize logs.
    assert lookups[0]["fromBlock"] == "0x0" and len(lookups) > 1
    assert int(lookups[-1]["toBlock"], 16) - int(lookups[-1]["fromBlock"], 16) < limit["max_blocks"]


def assert_beside(rows, net, record):
    """rows: the V2/V3 swaps of the shared history and the V4 ones, each once with its values."""
    base = net.record
    rows = sorted(rows, key=lambda r: (r["block_number"], r["log_index"]))
    older = [r for r in rows if r["dex_protocol"] != "uniswap_v4"]
    assert [(r["block_number"], r["log_index"]) for r in older] == [
        (s["block_number"], s["log_index"]) for s in base["swaps"]
    ]
    for row, want in zip(older, base["swaps"]):
        assert_bulk_row(row, want, base)
    assert_v4_rows([r for r in rows if r["dex_protocol"] == "uniswap_v4"], record)


def test_the_export_writes_v4_beside_v2_and_v3(v4net, tmp_path):
    net, record = v4net
    out = tmp_path / "swaps"
    first = net.record["from_block"]
    done = run_cli("export", "--rpc", net.url, "--from-block", first, "--to-block", record["to_block"],
                   "--out", out, "--partition-blocks", "50", "--chunk-blocks", "10", "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    manifest = json.loads((out / "_manifest.json").read_text())
    assert manifest["version"] == MANIFEST_VERSION
    assert manifest["dataset"]["protocols"] == ["uniswap_v2", "uniswap_v3", "uniswap_v4"]
    tables = [pq.read_table(out / p["file"]) for p in manifest["partitions"]]
    for table in tables:
        assert table.schema.names == BULK_COLUMNS
        assert table.schema.field("fee").type == pa.uint32()
    assert_beside([r for t in tables for r in t.to_pylist()], net, record)


def test_dask_reads_v4_beside_v2_and_v3(v4net):
    qdask = pytest.importorskip("quorvane.dask")
    net, record = v4net
    ddf = qdask.read_swaps([net.url], net.record["from_block"], record["to_block"], partition_blocks=50)
    assert list(ddf.columns) == BULK_COLUMNS
    assert ddf.npartitions > 1
    table = pa.Table.from_pandas(ddf.compute(scheduler="threads"), preserve_index=False)
    assert table.schema.field("fee").type == pa.uint32()
    assert_beside(table.to_pylist(), net, record)
