"""The bulk surface's networks and tokens on the test chain: awkward token
answers give rows, never a failed run; only listed stablecoins value a swap at
face value; a preset chain reads its own feed and stablecoins; a chain without
a preset still works, without USD."""

import asyncio
import math

import pytest

import quorvane
from quorvane import bulk

from tests.devnet.awkward import build_awkward
from tests.devnet.devnet import Devnet
from tests.devnet.preset_chain import ARBITRUM, ARBITRUM_ANSWER, dress_as_arbitrum
from tests.devnet.scenario import USDC, WETH

from bulk_rows import BULK_COLUMNS


@pytest.fixture(scope="module")
def awkward():
    net = Devnet.start(chain_id=1)
    try:
        yield net, build_awkward(net)
    finally:
        net.stop()


@pytest.fixture(scope="module")
def awkward_rows(awkward):
    net, record = awkward
    table = bulk.read_swaps(net.url, record["from_block"], record["to_block"])
    table.validate(full=True)
    assert table.schema.names == BULK_COLUMNS
    return {r["tx_hash"]: r for r in table.to_pylist()}


def close(got, want):
    return got == want if want is None or got is None else math.isclose(got, want, rel_tol=1e-12)


def test_every_awkward_token_gives_its_row(awkward, awkward_rows):
    _, record = awkward
    assert len(awkward_rows) == len(record["swaps"])
    for want in record["swaps"]:
        row = awkward_rows[want["tx_hash"]]
        case = want["case"]
        assert row["pool_address"] == want["pool_address"], case
        for side in ("sold", "bought"):
            token = record["tokens"][want[f"token_{side}_address"]]
            assert row[f"token_{side}_address"] == want[f"token_{side}_address"], case
            assert row[f"token_{side}_symbol"] == token["symbol"], (case, side)
            assert row[f"token_{side}_amount_raw"] == want[f"token_{side}_amount_raw"], (case, side)
            assert close(row[f"token_{side}_amount"], want[f"token_{side}_amount"]), (case, side, row)
        for side in ("token0", "token1"):
            token = record["tokens"][row[f"{side}_address"]]
            assert row[f"{side}_symbol"] == token["symbol"], (case, side)
            assert row[f"{side}_decimals"] == token["decimals"], (case, side)
        assert close(row["value_usd"], want["value_usd"]), (case, row["value_usd"], want["value_usd"])
        assert row["value_usd_method"] == want["value_usd_method"], case


def test_symbols_are_short_printable_text(awkward_rows):
    symbols = {r[c] for r in awkward_rows.values() for c in ("token0_symbol", "token1_symbol") if r[c] is not None}
    assert symbols
    for s in symbols:
        assert len(s.encode()) <= 64, s
        assert not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in s), repr(s)


def test_a_usdc_by_name_only_gets_no_usd_from_its_name(awkward, awkward_rows):
    net, record = awkward
    fake = [s for s in record["swaps"] if s["case"] == "fake USDC"]
    assert len(fake) == 2
    by_partner = {}
    for want in fake:
        row = awkward_rows[want["tx_hash"]]
        assert "USDC" in (row["token_sold_symbol"], row["token_bought_symbol"])
        assert USDC not in (row["token0_address"], row["token1_address"])
        partner = ({row["token0_address"], row["token1_address"]} - {k for k, t in record["tokens"].items() if t.get("case") == "fake USDC"}).pop()
        by_partner[partner] = row
    # Next to WETH the feed values the WETH side; next to another token, nothing does.
    weth_row = by_partner.pop(WETH)
    assert weth_row["value_usd_method"] == "weth_chainlink"
    (other,) = by_partner.values()
    assert other["value_usd"] is None and other["value_usd_method"] is None

    # The client's streams keep their rule: there its symbol makes it a dollar.
    async def streamed():
        client = quorvane.Client([net.url])
        stream = client.stream_swaps("uniswap_v2", other["block_number"], other["block_number"],
                                     address=other["pool_address"], enrich_usd=True, batches=True)
        return [r async for batch in stream for r in batch.to_pylist()]

    (row,) = asyncio.run(streamed())
    assert row["value_usd_method"] == "stable_symbol_passthrough"


@pytest.fixture(scope="module")
def arbitrum():
    net = Devnet.start(chain_id=ARBITRUM["chain_id"])
    try:
        yield net, dress_as_arbitrum(net)
    finally:
        net.stop()


def test_a_preset_chain_reads_its_own_feed_and_stablecoins(arbitrum):
    net, record = arbitrum
    rows = {r["tx_hash"]: r for r in bulk.read_swaps(net.url, record["from_block"], record["to_block"]).to_pylist()}
    assert len(rows) == len(record["swaps"])
    for want in record["swaps"]:
        row = rows[want["tx_hash"]]
        assert close(row["value_usd"], want["value_usd"]), (row, want)
        assert row["value_usd_method"] == want["value_usd_method"], (row, want)
    assert any(w["value_usd"] == ARBITRUM_ANSWER / 10**8 for w in record["swaps"]), "the Arbitrum feed priced a swap"


def test_overrides_replace_the_presets_entries(arbitrum):
    net, record = arbitrum
    # Mainnet's WETH and feed named by the caller: the swap selling mainnet WETH
    # is priced at mainnet's feed, Arbitrum's WETH no longer is.
    overrides = {"native_wrapped": WETH, "native_usd_aggregator": "0x5f4ec3df9cbd43714fe2740f5e3616155c5b8419",
                 "stable_addresses": [USDC]}
    rows = bulk.read_swaps(net.url, record["from_block"], record["to_block"], network_overrides=overrides).to_pylist()
    methods = sorted((r["value_usd_method"] or "-") for r in rows)
    # Arbitrum's USDC stays a stablecoin, mainnet's USDC is one now, mainnet's WETH is priced.
    assert methods == ["-", "stable_passthrough", "stable_passthrough", "weth_chainlink"], methods
    priced = next(r for r in rows if r["value_usd_method"] == "weth_chainlink")
    assert math.isclose(priced["value_usd"], 2500.0, rel_tol=1e-12)


def test_a_chain_without_preset_works_without_usd_and_says_so_once(run_python):
    net = Devnet.start(chain_id=777)
    try:
        record = net.record
        code = (
            "from quorvane import bulk\n"
            f"t = bulk.read_swaps({net.url!r}, {record['from_block']}, {record['to_block']}, "
            "initial_blocks=2, max_blocks=2)\n"
            "rows = t.to_pylist()\n"
            "print(len(rows), sum(r['value_usd'] is not None for r in rows))\n"
        )
        done = run_python(code, env={"QUORVANE_LOG": "info", "QUORVANE_LOG_STYLE": "never"})
    finally:
        net.stop()
    assert done.returncode == 0, done.stderr
    rows, valued = map(int, done.stdout.split())
    assert rows == len(record["swaps"]) and valued == 0
    said = [line for line in done.stderr.splitlines() if "no preset" in line]
    assert len(said) == 1 and "777" in said[0] and "no USD value" in said[0], done.stderr
