"""A devnet started with Arbitrum One's chain id, given the contracts the bulk
surface's Arbitrum preset names: the wrapped native token, USDC and a price
feed at Arbitrum's addresses (code copied there with anvil_setCode, the feed's
round set afresh), in V2 pairs with one swap each. The mainnet look-alikes stay
where they are, so a run that used mainnet's addresses instead would show.

    net = Devnet.start(chain_id=42161)
    record = dress_as_arbitrum(net)
"""

from __future__ import annotations

from .chain import calldata, checksum
from .scenario import ETH_USD_FEED, USDC, WETH
from .side_pairs import SidePairs

# Arbitrum One's, as the registries the presets are generated from list them
# (scripts/presets: @uniswap/sdk-core WETH9, @uniswap/default-token-list USDC,
# @bgd-labs/aave-address-book ChainlinkArbitrum.ETH__USD).
ARBITRUM = {
    "chain_id": 42161,
    "weth": checksum("0x82aF49447D8a07e3bd95BD0d56f35241523fBab1"),
    "usdc": checksum("0xaf88d065e77c8cC2239327C5EDb3A432268e5831"),
    "feed": checksum("0x639Fe6ab55C921f74e7fac1ee960C0B6293ba612"),
}
# Unlike the mainnet feed's 2500, so the feed read shows in every value.
ARBITRUM_ANSWER = 3100 * 10**8


def dress_as_arbitrum(devnet) -> dict:
    if devnet.chain_id != ARBITRUM["chain_id"]:
        raise ValueError(f"the devnet runs chain {devnet.chain_id}, not Arbitrum One's")
    side = SidePairs(devnet)
    s = side.scenario
    for fixed, source in ((ARBITRUM["weth"], WETH), (ARBITRUM["usdc"], USDC), (ARBITRUM["feed"], ETH_USD_FEED)):
        # Token metadata lives in immutables, so code carries it; balances and
        # the feed's round live in storage and start empty here.
        s.rpc.call("anvil_setCode", [fixed, s.rpc.call("eth_getCode", [source, "latest"])])
    first = s.send(s.deployer, ARBITRUM["feed"], calldata("setAnswer(int256)", ARBITRUM_ANSWER))
    for token, raw in ((ARBITRUM["weth"], 10**24), (ARBITRUM["usdc"], 10**15)):
        side.fund(token, raw)
    tkn = s.tokens["TKN"]
    price = ARBITRUM_ANSWER / 10**8
    plan = [
        # (token a, raw a, token b, raw b, sold token, raw sold, which rule values it)
        (ARBITRUM["weth"], 400 * 10**18, ARBITRUM["usdc"], 10**12, ARBITRUM["usdc"], 1000 * 10**6, "stable"),
        (ARBITRUM["weth"], 400 * 10**18, tkn, 10**24, ARBITRUM["weth"], 10**18, "native"),
        # Mainnet's USDC and WETH mean nothing on Arbitrum.
        (USDC, 10**12, tkn, 10**24, USDC, 1000 * 10**6, None),
        (WETH, 400 * 10**18, tkn, 10**24, WETH, 10**18, None),
    ]
    swaps = []
    last_block = 0
    for a, raw_a, b, raw_b, sold, raw_sold, kind in plan:
        pair = side.pair(a, raw_a, b, raw_b)
        swap = side.swap(pair, sold, raw_sold)
        if kind == "stable":
            value, method = swap.sold_raw / 10**6, "stable_passthrough"
        elif kind == "native":
            value, method = swap.sold_raw / 10**18 * price, "weth_chainlink"
        else:
            value, method = None, None
        swaps.append({"tx_hash": swap.tx_hash, "pool_address": swap.pool, "value_usd": value, "value_usd_method": method})
        last_block = swap.block_number
    return {"from_block": int(first["blockNumber"], 16), "to_block": last_block, "swaps": swaps}
