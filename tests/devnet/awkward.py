"""Tokens whose symbol() and decimals() answer the way real tokens sometimes
do (bytes32, reverting, missing, absurd, hundreds of bytes, not UTF-8,
terminal escapes) and a "USDC" at an address no registry lists, each in a V2
pair with the real stablecoin or WETH, one swap each, added to a running
devnet. The record says what the bulk surface must write for each swap.

    net = Devnet.start(chain_id=1)
    record = build_awkward(net)
"""

from __future__ import annotations

from dataclasses import dataclass

from eth_abi import encode as abi_encode

from .scenario import USDC, WETH, decimal_amount
from .side_pairs import SidePairs

ANSWER, REVERT, MISSING = 0, 1, 2  # AwkwardToken's answer modes


def text(raw: bytes) -> bytes:
    """An ABI string answer holding `raw` as is (a contract need not check UTF-8)."""
    return abi_encode(["bytes"], [raw])


def word(n: int) -> bytes:
    return n.to_bytes(32, "big")


@dataclass(frozen=True)
class Awkward:
    key: str
    symbol_answer: bytes
    symbol_mode: int
    decimals_answer: bytes
    decimals_mode: int
    partner: str  # "USDC", "WETH" or "TKN"
    symbol: str | None  # what the bulk surface writes
    decimals: int | None


AWKWARD = [
    Awkward("bytes32 symbol", b"MKR".ljust(32, b"\0"), ANSWER, word(18), ANSWER, "USDC", "MKR", 18),
    Awkward("symbol reverts", b"", REVERT, word(18), ANSWER, "USDC", None, 18),
    Awkward("no symbol function", b"", MISSING, word(18), ANSWER, "USDC", None, 18),
    Awkward("decimals revert", text(b"DREV"), ANSWER, b"", REVERT, "USDC", "DREV", None),
    Awkward("decimals 0", text(b"D0"), ANSWER, word(0), ANSWER, "USDC", "D0", 0),
    Awkward("decimals 40", text(b"D40"), ANSWER, word(40), ANSWER, "USDC", "D40", 40),
    Awkward("decimals 255", text(b"D255"), ANSWER, word(255), ANSWER, "USDC", "D255", None),
    Awkward("300-byte symbol", text(b"L" * 300), ANSWER, word(18), ANSWER, "USDC", "L" * 64, 18),
    Awkward("invalid UTF-8", text(b"BAD\xff\xfeX"), ANSWER, word(18), ANSWER, "USDC", "BAD\ufffd\ufffdX", 18),
    Awkward("escape codes", text(b"\x1b[31mRED\x1b[0m\x1b]0;owned\x07\r\n"), ANSWER, word(18), ANSWER, "USDC", "RED", 18),
    # Named like the stablecoin, at an address no registry lists: no USD value
    # from its symbol; next to WETH the swap is still priced by the feed.
    Awkward("fake USDC", text(b"USDC"), ANSWER, word(6), ANSWER, "WETH", "USDC", 6),
    Awkward("fake USDC", text(b"USDC"), ANSWER, word(6), ANSWER, "TKN", "USDC", 6),
]

# Raw liquidity per side: within 112 bits whatever the decimals.
LIQUIDITY = {"USDC": 10**12, "WETH": 400 * 10**18, "TKN": 10**24, "awkward": 10**30}


def build_awkward(devnet) -> dict:
    """Deploys the tokens, pairs and swaps; returns the record: per swap its
    transaction, pool, and the symbols, decimals, amounts and USD value the
    bulk surface must write."""
    side = SidePairs(devnet)
    s = side.scenario
    partners = {"USDC": USDC, "WETH": WETH, "TKN": s.tokens["TKN"]}
    code = s.helpers["AwkwardToken"]["bytecode"]
    feed = devnet.record["price_feed"]
    # A fresh round just before the swaps, so the feed's price holds for them.
    price_block = devnet.set_price(feed["answer"])
    price = feed["answer"] / 10 ** feed["decimals"]

    tokens: dict[str, dict] = {
        USDC: {"symbol": "USDC", "decimals": 6},
        WETH: {"symbol": "WETH", "decimals": 18},
        s.tokens["TKN"]: {"symbol": "TKN", "decimals": 18},
    }
    swaps = []
    deployed: dict[tuple, str] = {}
    for i, a in enumerate(AWKWARD):
        ident = (a.symbol_answer, a.symbol_mode, a.decimals_answer, a.decimals_mode)
        if ident not in deployed:
            deployed[ident] = s.deploy(code, ["bytes", "uint8", "bytes", "uint8"], list(ident))
            side.fund(deployed[ident], 10**32)
        token = deployed[ident]
        tokens[token] = {"symbol": a.symbol, "decimals": a.decimals, "case": a.key}
        partner = partners[a.partner]
        pair = side.pair(token, LIQUIDITY["awkward"], partner, LIQUIDITY[a.partner])
        # Both directions across the table.
        if i % 2 == 0:
            swap = side.swap(pair, partner, LIQUIDITY[a.partner] // 1000)
        else:
            swap = side.swap(pair, token, LIQUIDITY["awkward"] // 1000)
        value, method = None, None
        for address, raw in ((swap.sold, swap.sold_raw), (swap.bought, swap.bought_raw)):
            if address == USDC:
                value, method = raw / 10**6, "stable_passthrough"
                break
        else:
            for address, raw in ((swap.sold, swap.sold_raw), (swap.bought, swap.bought_raw)):
                if address == WETH:
                    value, method = raw / 10**18 * price, "weth_chainlink"
                    break
        swaps.append({
            "case": a.key,
            "tx_hash": swap.tx_hash,
            "block_number": swap.block_number,
            "pool_address": swap.pool,
            "token_sold_address": swap.sold,
            "token_bought_address": swap.bought,
            "token_sold_amount_raw": str(swap.sold_raw),
            "token_bought_amount_raw": str(swap.bought_raw),
            "token_sold_amount": decimal_amount(swap.sold_raw, tokens[swap.sold]["decimals"]),
            "token_bought_amount": decimal_amount(swap.bought_raw, tokens[swap.bought]["decimals"]),
            "value_usd": value,
            "value_usd_method": method,
        })
    return {
        "from_block": price_block,
        "to_block": max(s["block_number"] for s in swaps),
        "tokens": tokens,
        "swaps": swaps,
    }
