"""The devnet itself: the chain looks like mainnet where quorvane cares, and
its record describes what really happened on it."""

import json
import selectors
import signal
import subprocess
import sys
import urllib.error
import urllib.request
from collections import Counter
from pathlib import Path

import pytest
from eth_abi import decode as abi_decode
from eth_abi.exceptions import DecodingError

from tests.devnet.chain import RpcClient, RpcError, calldata, decode, to_int
from tests.devnet.devnet import Devnet

ROOT = Path(__file__).resolve().parents[2]

WETH = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"
USDC = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"
USDT = "0xdAC17F958D2ee523a2206206994597C13D831ec7"
DAI = "0x6B175474E89094C44Da98b954EedeAC495271d0F"
MULTICALL3 = "0xcA11bde05977b3631167028862bE2a173976CA11"
FEED = "0x5f4eC3Df9cbd43714FE2740f5E3616155c5b8419"
ROUND_TYPES = ["uint80", "int256", "uint256", "uint256", "uint80"]

SWAP_KEYS = {
    "block_number", "block_timestamp", "tx_hash", "log_index", "dex_protocol", "pool_address", "taker",
    "recipient", "token0_address", "token1_address", "token0_symbol", "token1_symbol", "token0_decimals",
    "token1_decimals", "token_bought_address", "token_sold_address", "token_bought_symbol", "token_sold_symbol",
    "token_bought_amount_raw", "token_sold_amount_raw", "token_bought_amount", "token_sold_amount", "tx_from",
    "tx_to", "value_usd", "value_usd_method", "symbol_failure",
}  # fmt: skip


def token_by_symbol(record, symbol):
    [address] = [a for a, t in record["tokens"].items() if t["symbol"] == symbol]
    return address


@pytest.fixture(scope="module")
def second_devnet():
    """A chain-id-5 devnet running alongside the session's chain-id-1 one;
    tests that change chain state use this one."""
    net = Devnet.start(chain_id=5)
    yield net
    net.stop()


def test_chain_answers_as_mainnet(devnet, devnet_record):
    assert devnet.rpc("eth_chainId", []) == "0x1"
    assert devnet_record["chain_id"] == devnet.chain_id == 1
    assert devnet_record["url"] == devnet.url
    assert devnet.url.startswith("http://127.0.0.1:")
    assert json.loads(json.dumps(devnet_record)) == devnet_record


def test_record_covers_the_swap_shapes_the_system_meets(devnet_record):
    swaps = devnet_record["swaps"]
    per_block = Counter(s["block_number"] for s in swaps)
    per_tx = Counter(s["tx_hash"] for s in swaps)
    router = devnet_record["router"]
    assert len(swaps) >= 40
    assert len(per_block) >= 20
    assert max(per_block.values()) >= 3
    assert {s["dex_protocol"] for s in swaps} == {"uniswap_v2", "uniswap_v3"}
    assert any(s["tx_to"] == router for s in swaps)
    assert any(s["tx_to"] != router for s in swaps)
    assert any(s["taker"] == s["tx_from"] for s in swaps), "an EOA trading with a pair directly"
    assert max(per_tx.values()) >= 2
    assert len({s["tx_from"] for s in swaps}) >= 3
    # Both directions in both protocols.
    directions = {(s["dex_protocol"], s["token_sold_address"] == s["token0_address"]) for s in swaps}
    assert len(directions) == 4
    assert {s["value_usd_method"] for s in swaps} == {
        "stable_passthrough", "stable_symbol_passthrough", "weth_chainlink", None,
    }  # fmt: skip


def test_record_is_ordered_and_complete(devnet_record):
    swaps = devnet_record["swaps"]
    for swap in swaps:
        assert set(swap) == SWAP_KEYS
    keys = [(s["block_number"], s["log_index"]) for s in swaps]
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    assert devnet_record["from_block"] == swaps[0]["block_number"]
    assert devnet_record["to_block"] == swaps[-1]["block_number"]
    blocks = {int(b): t for b, t in devnet_record["blocks"].items()}
    assert sorted(blocks) == list(range(devnet_record["from_block"], devnet_record["to_block"] + 1))
    assert all(blocks[s["block_number"]] == s["block_timestamp"] for s in swaps)
    times = [blocks[b] for b in sorted(blocks)]
    assert all(a < b for a, b in zip(times, times[1:]))
    assert set(blocks) - {s["block_number"] for s in swaps}, "some blocks in the range hold no swap"


def test_record_matches_the_chain(devnet, devnet_record):
    logs = devnet.rpc(
        "eth_getLogs",
        [{"fromBlock": hex(devnet_record["from_block"]), "toBlock": hex(devnet_record["to_block"])}],
    )
    by_key = {(to_int(lg["blockNumber"]), to_int(lg["logIndex"])): lg for lg in logs}
    for swap in devnet_record["swaps"]:
        log = by_key[(swap["block_number"], swap["log_index"])]
        assert log["address"].lower() == swap["pool_address"].lower()
        assert log["transactionHash"] == swap["tx_hash"]
        tx = devnet.rpc("eth_getTransactionByHash", [swap["tx_hash"]])
        assert (tx["from"].lower(), tx["to"].lower()) == (swap["tx_from"].lower(), swap["tx_to"].lower())
    for number, timestamp in devnet_record["blocks"].items():
        block = devnet.rpc("eth_getBlockByNumber", [hex(int(number)), False])
        assert to_int(block["timestamp"]) == timestamp


def test_bytes32_symbol_swaps_stand_alone_at_the_end(devnet_record):
    swaps = devnet_record["swaps"]
    failing = [s for s in swaps if s["symbol_failure"]]
    assert failing
    per_block = Counter(s["block_number"] for s in swaps)
    assert all(per_block[s["block_number"]] == 1 for s in failing)
    assert swaps[-len(failing) :] == failing
    bad_token = next(a for a, t in devnet_record["tokens"].items() if t["symbol_is_bytes32"])
    for swap in failing:
        assert bad_token in (swap["token0_address"], swap["token1_address"])
        side = "bought" if swap["token_bought_address"] == bad_token else "sold"
        assert swap[f"token_{side}_symbol"] is None and swap[f"token_{side}_amount"] is None


def test_weth_values_use_the_feed_price(devnet_record):
    price = devnet_record["price_feed"]["answer"] / 10**8
    priced = [s for s in devnet_record["swaps"] if s["value_usd_method"] == "weth_chainlink"]
    assert priced
    for swap in priced:
        side = "sold" if swap["token_sold_address"] == WETH else "bought"
        assert swap[f"token_{side}_address"] == WETH
        assert swap["value_usd"] == swap[f"token_{side}_amount"] * price


# symbol, fixed mainnet address (None: deployed), decimals, symbol() is bytes32, has name()
TOKENS = [
    ("WETH", WETH, 18, False, True),
    ("USDC", USDC, 6, False, True),
    ("USDT", USDT, 6, False, True),
    ("DAI", DAI, 18, False, True),
    ("TKN", None, 18, False, True),
    ("TKN2", None, 18, False, True),
    ("xUSD", None, 6, False, True),
    ("B32", None, 18, True, True),
    ("NONAME", None, 9, False, False),
]


@pytest.mark.parametrize("symbol,fixed,decimals,bytes32_symbol,has_name", TOKENS)
def test_token_answers_its_metadata(devnet, devnet_record, symbol, fixed, decimals, bytes32_symbol, has_name):
    address = token_by_symbol(devnet_record, symbol)
    if fixed is not None:
        assert address == fixed
    meta = devnet_record["tokens"][address]
    assert (meta["decimals"], meta["symbol_is_bytes32"], meta["has_name"]) == (decimals, bytes32_symbol, has_name)

    call = lambda sig: bytes.fromhex(devnet.rpc("eth_call", [{"to": address, "data": calldata(sig)}, "latest"])[2:])
    assert abi_decode(["uint8"], call("decimals()")) == (decimals,)
    raw_symbol = call("symbol()")
    if bytes32_symbol:
        assert raw_symbol == symbol.encode().ljust(32, b"\0")
        with pytest.raises(DecodingError):
            abi_decode(["string"], raw_symbol)
    else:
        assert abi_decode(["string"], raw_symbol) == (symbol,)
    if has_name:
        assert abi_decode(["string"], call("name()")) == (meta["name"],)
    else:
        with pytest.raises(RpcError):
            call("name()")


def test_multicall3_aggregates_with_per_call_failure(devnet, devnet_record):
    noname = token_by_symbol(devnet_record, "NONAME")
    calls = [
        (USDC, False, bytes.fromhex(calldata("symbol()")[2:])),
        (WETH, False, bytes.fromhex(calldata("decimals()")[2:])),
        (noname, True, bytes.fromhex(calldata("name()")[2:])),
    ]
    data = calldata("aggregate3((address,bool,bytes)[])", calls)
    assert data.startswith("0x82ad56cb")
    (results,) = decode(["(bool,bytes)[]"], devnet.rpc("eth_call", [{"to": MULTICALL3, "data": data}, "latest"]))
    assert [ok for ok, _ in results] == [True, True, False]
    assert abi_decode(["string"], results[0][1]) == ("USDC",)
    assert abi_decode(["uint8"], results[1][1]) == (18,)

    strict = calldata("aggregate3((address,bool,bytes)[])", [(noname, False, bytes.fromhex(calldata("name()")[2:]))])
    with pytest.raises(RpcError):
        devnet.rpc("eth_call", [{"to": MULTICALL3, "data": strict}, "latest"])


def test_multicall3_reports_chain_and_block(devnet, devnet_record):
    block = devnet_record["to_block"]
    ask = lambda data: to_int(devnet.rpc("eth_call", [{"to": MULTICALL3, "data": data}, hex(block)]))
    assert ask("0x3408e470") == 1  # getChainId()
    assert ask("0x42cbb15c") == block  # getBlockNumber()


def test_price_feed_answers_at_every_swap_block(devnet, devnet_record):
    feed = devnet_record["price_feed"]
    assert feed["address"] == FEED and feed["decimals"] == 8 and feed["answer"] == 2500 * 10**8
    assert to_int(devnet.rpc("eth_call", [{"to": FEED, "data": calldata("decimals()")}, "latest"])) == 8
    for number, timestamp in devnet_record["blocks"].items():
        raw = devnet.rpc("eth_call", [{"to": FEED, "data": calldata("latestRoundData()")}, hex(int(number))])
        _, answer, _, updated_at, _ = decode(ROUND_TYPES, raw)
        assert (answer, updated_at) == (feed["answer"], feed["updated_at"])
        assert updated_at <= timestamp <= updated_at + 86400


def test_second_devnet_runs_alongside(devnet, devnet_record, second_devnet):
    assert second_devnet.url != devnet.url
    assert second_devnet.rpc("eth_chainId", []) == "0x5"
    assert devnet.rpc("eth_chainId", []) == "0x1"
    record = second_devnet.record
    assert record["chain_id"] == 5
    assert len(record["swaps"]) == len(devnet_record["swaps"])
    # Without a feed on chain 5 only stablecoin sides are priced.
    assert {s["value_usd_method"] for s in record["swaps"]} == {"stable_passthrough", "stable_symbol_passthrough", None}


def test_set_price_changes_latest_round_only(second_devnet):
    feed = second_devnet.record["price_feed"]
    read = lambda tag: decode(
        ROUND_TYPES, second_devnet.rpc("eth_call", [{"to": FEED, "data": calldata("latestRoundData()")}, tag])
    )
    explicit = second_devnet.set_price(1234 * 10**8, 42)
    assert read(hex(explicit))[1:4] == (1234 * 10**8, 42, 42)
    current = second_devnet.set_price(3000 * 10**8)
    stamp = to_int(second_devnet.rpc("eth_getBlockByNumber", [hex(current), False])["timestamp"])
    assert read("latest")[1:4] == (3000 * 10**8, stamp, stamp)
    assert read(hex(second_devnet.record["to_block"]))[1:4] == (feed["answer"], feed["updated_at"], feed["updated_at"])


def test_mine_adds_blocks(second_devnet):
    before = to_int(second_devnet.rpc("eth_blockNumber", []))
    assert second_devnet.mine(3) == before + 3


def test_command_line_runs_until_terminated(tmp_path):
    record_file = tmp_path / "record.json"
    proc = subprocess.Popen(
        [sys.executable, "-m", "tests.devnet.devnet", "--chain-id", "1", "--record-file", str(record_file)],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        selector = selectors.DefaultSelector()
        selector.register(proc.stdout, selectors.EVENT_READ)
        assert selector.select(timeout=120), "no DEVNET_URL line"  # guards a hang, not a speed check
        line = proc.stdout.readline().strip()
        assert line.startswith("DEVNET_URL=http://127.0.0.1:"), proc.stderr.read() if not line else line
        url = line.split("=", 1)[1]
        record = json.loads(record_file.read_text())
        assert record["url"] == url and record["chain_id"] == 1 and record["swaps"]
        assert RpcClient(url).call("eth_chainId") == "0x1"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
        with pytest.raises((urllib.error.URLError, ConnectionError, OSError)):
            urllib.request.urlopen(url, data=b"{}", timeout=5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
