"""Where pools come from, on the bulk surface, the export and Dask: every row
names the factory confirmed both ways (the pool names it, it names the pool
back), forks' pools their own factory, and contracts that only pass for pools
none, and those never get a USD value; factories= keeps exactly the pools of
the factories asked for."""

import math

import pyarrow.parquet as pq
import pytest

from quorvane import bulk

from cli_support import run_cli
from tests.devnet.bulk import emit_swap_logs
from tests.devnet.devnet import Devnet
from tests.devnet.proxy_process import ProxyProcess
from tests.devnet.provenance import CANONICAL_V2, CANONICAL_V3, build_provenance
from tests.devnet.scenario import USDC, WETH

from bulk_rows import BULK_COLUMNS


@pytest.fixture(scope="module")
def provenance():
    net = Devnet.start(chain_id=1)
    try:
        yield net, build_provenance(net)
    finally:
        net.stop()


@pytest.fixture(scope="module")
def chain_without_factories():
    """The local chain's id: its preset names no canonical Uniswap factory."""
    net = Devnet.start(chain_id=31337)
    try:
        yield net
    finally:
        net.stop()


def read(net, record, **options):
    table = bulk.read_swaps(net.url, record["from_block"], record["to_block"], **options)
    table.validate(full=True)
    assert table.schema.names == BULK_COLUMNS
    return {(r["tx_hash"], r["log_index"]): r for r in table.to_pylist()}


def key(want):
    return want["tx_hash"], want["log_index"]


def close(got, want):
    return got == want if want is None or got is None else math.isclose(got, want, rel_tol=1e-12)


# Each range of its own block too: pools met again are judged from what the run
# learned of them the first time.
@pytest.mark.parametrize("ranges", [{}, {"initial_blocks": 1, "max_blocks": 1}], ids=["default", "block-by-block"])
def test_every_swap_names_the_factory_confirmed_both_ways(provenance, ranges):
    net, record = provenance
    rows = read(net, record, **ranges)
    assert set(rows) == {key(w) for w in record["swaps"]}
    for want in record["swaps"]:
        row = rows[key(want)]
        what = (want["pool_address"], want["dex_protocol"])
        for column in ("pool_address", "dex_protocol", "pool_factory", "token_sold_amount_raw",
                       "token_bought_amount_raw", "value_usd_method"):
            assert row[column] == want[column], (what, column, row[column], want[column])
        assert close(row["value_usd"], want["value_usd"]), (what, row["value_usd"], want["value_usd"])
    # Forks, both fee tiers' pools and both canonical factories all show.
    factories = {w["pool_factory"] for w in record["swaps"]}
    assert factories == {CANONICAL_V2, CANONICAL_V3, record["factories"]["fork_v2"], None}
    assert {w["fee"] for w in record["swaps"] if "fee" in w} == {500, 3000, 10000}


def test_a_contract_passing_for_a_pool_gets_no_factory_and_no_usd(provenance):
    net, record = provenance
    rows = read(net, record)
    fakes = [rows[key(w)] for w in record["swaps"] if w["pool_address"] in record["fakes"]]
    # V2 and V3 logs of both contracts, one of them twice.
    assert sorted(r["dex_protocol"] for r in fakes) == ["uniswap_v2"] * 3 + ["uniswap_v3"] * 3
    for row in fakes:
        # Everything the contract says of itself reads as a real USDC/WETH pool's,
        # its factory() a canonical factory's address: only that factory's
        # answer shows it is none of its pools.
        assert (row["token0_address"], row["token1_address"]) == (USDC, WETH)
        assert row["token_sold_amount"] == 500_000.0
        assert row["pool_factory"] is None
        assert row["value_usd"] is None and row["value_usd_method"] is None


FILTERS = {
    "uniswap": ("uniswap", {CANONICAL_V2, CANONICAL_V3}),
    "the V3 factory": ([CANONICAL_V3], {CANONICAL_V3}),
    "the fork": (["fork_v2"], {"fork_v2"}),
    "the fork and uniswap, lower case": (["fork_v2", "uniswap"], {"fork_v2", CANONICAL_V2, CANONICAL_V3}),
}


@pytest.mark.parametrize("case", list(FILTERS))
def test_factories_keep_exactly_their_pools(provenance, case):
    net, record = provenance
    chosen, kept = FILTERS[case]
    fork = record["factories"]["fork_v2"]

    def named(entry):
        return fork.lower() if entry == "fork_v2" and "lower case" in case else fork if entry == "fork_v2" else entry

    factories = chosen if isinstance(chosen, str) else [named(e) for e in chosen]
    kept = {fork if f == "fork_v2" else f for f in kept}
    rows = read(net, record, factories=factories)
    assert set(rows) == {key(w) for w in record["swaps"] if w["pool_factory"] in kept}, case
    for want in record["swaps"]:
        if key(want) in rows:
            assert close(rows[key(want)]["value_usd"], want["value_usd"]), case


def test_an_emitter_without_tokens_is_asked_once_per_run(provenance):
    net, _ = provenance
    # Two contracts that answer no token0()/token1(), taking turns block by block.
    spam = emit_swap_logs(net, count=24, per_tx=3, emitters=2, txs_per_block=1)
    proxy = ProxyProcess(net.url)
    try:
        # One range at a time: ranges worked on at once may each meet a pool first.
        table = bulk.read_swaps(proxy.url, spam["from_block"], spam["to_block"], initial_blocks=1, max_blocks=1,
                                ranges_ahead=1)
        calls = proxy.counters()["methods"].get("eth_call", 0)
    finally:
        proxy.stop()
    assert table.num_rows == 24 and spam["to_block"] - spam["from_block"] >= 7
    assert table.column("token0_address").null_count == table.column("pool_factory").null_count == 24
    # One bundle each, in the first range that meets it; none in the ranges after.
    assert calls == 2


BAD_FACTORIES = {
    "not an address": ("0x12", "factory '0x12' is not an address"),
    "a bad entry among good ones": (["uniswap", "pancake"], "factory 'pancake' is not an address"),
    "none at all": ([], "factories must name at least one factory"),
    "a number": ([5], "factory 5 is not an address"),
}


@pytest.mark.parametrize("case", list(BAD_FACTORIES))
def test_bad_factories_are_refused(provenance, case):
    net, record = provenance
    factories, message = BAD_FACTORIES[case]
    with pytest.raises(ValueError, match=message):
        bulk.stream_swaps(net.url, record["from_block"], record["to_block"], factories=factories)


def test_uniswap_needs_a_preset_with_canonical_factories(chain_without_factories):
    net = chain_without_factories
    record = net.record
    with pytest.raises(ValueError, match=r"Chain 31337 \(Local test chain\) has no canonical Uniswap factories"):
        bulk.stream_swaps(net.url, record["from_block"], record["to_block"], factories="uniswap")
    # By address they work there as anywhere; the devnet's own factories made its pools.
    factory = record["pools"][0]["factory"]
    rows = bulk.read_swaps(net.url, record["from_block"], record["to_block"], factories=[factory]).to_pylist()
    want = {p["address"] for p in record["pools"] if p["factory"] == factory}
    assert rows and {r["pool_address"] for r in rows} <= want
    assert len(rows) == sum(1 for s in record["swaps"] if s["pool_address"] in want)


def test_export_keeps_the_factories_asked_for_and_refuses_what_cannot_be(provenance, chain_without_factories, tmp_path):
    net, record = provenance
    out = tmp_path / "uniswap"
    done = run_cli("export", "--quiet", "--rpc", net.url, "--from-block", record["from_block"], "--to-block",
                   record["to_block"], "--partition-blocks", 10, "--factory", "uniswap", "--factory",
                   record["factories"]["fork_v2"], "--out", out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = pq.read_table(out).to_pylist()
    assert {(r["tx_hash"], r["log_index"]) for r in rows} == {key(w) for w in record["swaps"] if w["pool_factory"]}
    assert all(r["pool_factory"] for r in rows)

    # A run with other factories is another dataset.
    again = run_cli("export", "--quiet", "--rpc", net.url, "--from-block", record["from_block"], "--to-block",
                    record["to_block"], "--partition-blocks", 10, "--factory", "uniswap", "--out", out, cwd=tmp_path)
    assert again.returncode == 2 or again.returncode == 1, again.stderr
    assert "--factory: " in again.stderr, again.stderr

    bare = chain_without_factories
    for args, status, message in (
        (["--factory", "uniswap"], 1, "--factory: chain 31337 has no canonical Uniswap factories in its preset"),
        (["--factory", "0x12"], 2, "--factory '0x12' is neither an address"),
    ):
        done = run_cli("export", "--quiet", "--rpc", bare.url, "--from-block", bare.record["from_block"],
                       "--to-block", bare.record["to_block"], "--out", tmp_path / "bare", *args, cwd=tmp_path)
        assert done.returncode == status, (args, done.stderr)
        assert message in done.stderr, (args, done.stderr)
        assert "Traceback" not in done.stderr


def test_dask_reads_the_factories_asked_for(provenance, chain_without_factories):
    qdask = pytest.importorskip("quorvane.dask")
    net, record = provenance
    ddf = qdask.read_swaps([net.url], record["from_block"], record["to_block"], partition_blocks=10,
                           factories="uniswap")
    frame = ddf.compute(scheduler="sync")
    assert {(t, int(i)) for t, i in zip(frame["tx_hash"], frame["log_index"])} == {
        key(w) for w in record["swaps"] if w["pool_factory"] in (CANONICAL_V2, CANONICAL_V3)
    }
    bare = chain_without_factories
    with pytest.raises(ValueError, match="chain 31337 has no canonical Uniswap factories"):
        qdask.read_swaps([bare.url], bare.record["from_block"], bare.record["to_block"], factories="uniswap")
