"""Pools of several origins on a devnet started with Ethereum's chain id: the
canonical Uniswap V2 and V3 factories at their mainnet addresses (the code of
factories deployed here, placed there), a second V2 factory from the same
@uniswap/v2-core bytecode, and contracts that are no pool at all but emit V2
and V3 Swap logs while answering token0()/token1() with USDC and WETH and
factory() with a canonical factory. Every pool trades; the record says, per
Swap log, which factory the bulk surface must name and what USD value it gives.

    net = Devnet.start(chain_id=1)
    record = build_provenance(net)
"""

from __future__ import annotations

import math

from .chain import calldata, checksum, decode, to_int
from .scenario import MAX_TICK, TICK_SPACING, USDC, V3_SWAP_TOPIC, V2_SWAP_TOPIC, WETH, ScenarioError
from .side_pairs import SidePairs

# Ethereum's, as the bulk surface's preset names them (scripts/presets:
# @uniswap/sdk-core V2_FACTORY_ADDRESSES[1], V3_CORE_FACTORY_ADDRESSES[1]).
CANONICAL_V2 = checksum("0x5C69bEe701ef814a2B6a3EDD4B1652CB9cc5aA6f")
CANONICAL_V3 = checksum("0x1F98431c8aD98523631AE4a59f267346ea31F984")
FEES = (500, 3000, 10000)

# Raw liquidity per side, about 2500 USD per WETH.
USDC_DEPTH = 10**12
WETH_DEPTH = 400 * 10**18


def _place_v3_factory(s) -> None:
    """The V3 factory's code at its canonical address. Its runtime code holds
    its own deploy address (an immutable that refuses delegate calls), so that
    is rewritten to the new one; its storage starts empty there, so its owner
    is set and the three fee tiers enabled again."""
    deployed = s.deploy(s.v3_factory_code)
    code = s.rpc.call("eth_getCode", [deployed, "latest"])
    word = lambda a: "0" * 24 + a[2:].lower()  # noqa: E731
    if code.count(word(deployed)) < 1:
        raise ScenarioError("the V3 factory's code does not hold its own address")
    s.rpc.call("anvil_setCode", [CANONICAL_V3, code.replace(word(deployed), word(CANONICAL_V3))])
    owner_slot = next(
        (slot for slot in range(16)
         if to_int(s.rpc.call("eth_getStorageAt", [deployed, hex(slot), "latest"])) == int(s.deployer, 16)),
        None,
    )
    if owner_slot is None:
        raise ScenarioError("the V3 factory's owner is in none of its first slots")
    s.rpc.call("anvil_setStorageAt", [CANONICAL_V3, hex(owner_slot), "0x" + word(s.deployer)])
    for fee in FEES:
        s.send(s.deployer, CANONICAL_V3, calldata("enableFeeAmount(uint24,int24)", fee, TICK_SPACING[fee]))


def _v3_pool(side: SidePairs, fee: int) -> str:
    s = side.scenario
    s.send(s.deployer, CANONICAL_V3, calldata("createPool(address,address,uint24)", USDC, WETH, fee))
    (pool,) = s.call(CANONICAL_V3, "getPool(address,address,uint24)", ["address"], USDC, WETH, fee)
    pool = checksum(pool)
    (t0,) = s.call(pool, "token0()", ["address"])
    if checksum(t0) != USDC:
        raise ScenarioError(f"V3 pool {pool}: token0 {t0}, expected USDC")
    s.send(s.deployer, pool, calldata("initialize(uint160)", math.isqrt(WETH_DEPTH * 2**192 // USDC_DEPTH)))
    upper = MAX_TICK // TICK_SPACING[fee] * TICK_SPACING[fee]
    s.send(s.deployer, side.router,
           calldata("mintV3(address,int24,int24,uint128)", pool, -upper, upper, math.isqrt(USDC_DEPTH * WETH_DEPTH)))
    return pool


def _swap_logs(receipt: dict) -> list[dict]:
    return [l for l in receipt["logs"] if l["topics"] and l["topics"][0] in (V2_SWAP_TOPIC, V3_SWAP_TOPIC)]


def build_provenance(devnet) -> dict:
    """Deploys the factories, pools and fake pools, trades on each; returns the
    record: the factories, and per Swap log its transaction, log index, pool,
    protocol, amounts, the pool_factory the bulk surface must write and its USD
    value and method."""
    if devnet.chain_id != 1:
        raise ValueError(f"the devnet runs chain {devnet.chain_id}: the canonical factories are Ethereum's")
    side = SidePairs(devnet)
    s = side.scenario
    fork = side.factory
    feed = devnet.record["price_feed"]
    # A fresh round before the swaps, so the feed's price holds for them.
    first_block = devnet.set_price(feed["answer"])
    price = feed["answer"] / 10 ** feed["decimals"]
    s.rpc.call("anvil_setCode", [CANONICAL_V2, s.rpc.call("eth_getCode", [s.deploy(s.v2_factory_code, ["address"], [s.deployer]), "latest"])])
    _place_v3_factory(s)
    for token, raw in ((USDC, 10**15), (WETH, 10**24), (s.tokens["TKN"], 10**24)):
        side.fund(token, raw)

    swaps: list[dict] = []

    def record_v2(swap, factory, protocol="uniswap_v2"):
        value, method = None, None
        if swap.sold == USDC:
            value, method = swap.sold_raw / 10**6, "stable_passthrough"
        elif swap.bought == USDC:
            value, method = swap.bought_raw / 10**6, "stable_passthrough"
        elif WETH in (swap.sold, swap.bought):
            value = (swap.sold_raw if swap.sold == WETH else swap.bought_raw) / 10**18 * price
            method = "weth_chainlink"
        receipt = s.rpc.call("eth_getTransactionReceipt", [swap.tx_hash])
        (log,) = _swap_logs(receipt)
        swaps.append({
            "tx_hash": swap.tx_hash, "log_index": to_int(log["logIndex"]), "block_number": swap.block_number,
            "pool_address": swap.pool, "dex_protocol": protocol, "pool_factory": factory,
            "token_sold_amount_raw": str(swap.sold_raw), "token_bought_amount_raw": str(swap.bought_raw),
            "value_usd": value, "value_usd_method": method,
        })

    # V2: a canonical pair and two of the second factory, one of them the same
    # USDC/WETH pair.
    canonical_pair = side.pair(USDC, USDC_DEPTH, WETH, WETH_DEPTH, factory=CANONICAL_V2)
    fork_pair = side.pair(USDC, USDC_DEPTH, WETH, WETH_DEPTH)
    fork_tkn = side.pair(s.tokens["TKN"], 10**24, WETH, WETH_DEPTH)
    record_v2(side.swap(canonical_pair, USDC, 1000 * 10**6), CANONICAL_V2)
    record_v2(side.swap(fork_pair, WETH, 10**18), fork)
    record_v2(side.swap(fork_tkn, WETH, 10**18), fork)

    # V3: USDC/WETH at each fee tier, USDC sold exactly.
    def v3_swap(pool, fee, paid):
        receipt = s.send(side.trader, side.router,
                         calldata("swapV3(address,bool,int256,address)", pool, True, paid, side.trader))
        (log,) = _swap_logs(receipt)
        amount0, amount1, *_ = decode(["int256", "int256", "uint160", "uint128", "int24"], log["data"])
        if amount0 != paid or amount1 >= 0:
            raise ScenarioError(f"V3 swap on {pool} (fee {fee}): amounts {amount0}/{amount1}")
        swaps.append({
            "tx_hash": receipt["transactionHash"], "log_index": to_int(log["logIndex"]),
            "block_number": to_int(receipt["blockNumber"]), "pool_address": pool, "dex_protocol": "uniswap_v3",
            "pool_factory": CANONICAL_V3, "fee": fee,
            "token_sold_amount_raw": str(amount0), "token_bought_amount_raw": str(-amount1),
            "value_usd": paid / 10**6, "value_usd_method": "stable_passthrough",
        })

    v3_pools = [_v3_pool(side, fee) for fee in FEES]
    for i, (pool, fee) in enumerate(zip(v3_pools, FEES)):
        v3_swap(pool, fee, (i + 1) * 1000 * 10**6)

    # Contracts that only pass for pools: USDC and WETH as their tokens, a
    # canonical factory as theirs, half a million USDC sold in each log.
    fakes = []

    def fake_swaps(fake):
        sold, bought = 500_000 * 10**6, 200 * 10**18
        receipt = s.send(side.trader, fake, calldata("emitBoth(uint256,uint256,int256,int256)", sold, bought, sold, -bought))
        logs = _swap_logs(receipt)
        if [l["topics"][0] for l in logs] != [V2_SWAP_TOPIC, V3_SWAP_TOPIC]:
            raise ScenarioError(f"fake pool {fake}: logs {logs}")
        for log, protocol in zip(logs, ("uniswap_v2", "uniswap_v3")):
            swaps.append({
                "tx_hash": receipt["transactionHash"], "log_index": to_int(log["logIndex"]),
                "block_number": to_int(receipt["blockNumber"]), "pool_address": fake, "dex_protocol": protocol,
                "pool_factory": None, "token_sold_amount_raw": str(sold), "token_bought_amount_raw": str(bought),
                "value_usd": None, "value_usd_method": None,
            })

    for factory, fee in ((CANONICAL_V2, 0), (CANONICAL_V3, 3000)):
        fakes.append(s.deploy(s.helpers["FakePool"]["bytecode"], ["address", "address", "address", "uint24"],
                              [USDC, WETH, factory, fee]))
        fake_swaps(fakes[-1])

    # Trading again a few blocks on: a run reading block by block meets these
    # pools a second time, from what it learned of them before.
    record_v2(side.swap(canonical_pair, WETH, 10**17), CANONICAL_V2)
    record_v2(side.swap(fork_pair, USDC, 500 * 10**6), fork)
    v3_swap(v3_pools[0], FEES[0], 700 * 10**6)
    fake_swaps(fakes[0])

    return {
        "from_block": first_block,
        "to_block": max(w["block_number"] for w in swaps),
        "factories": {"uniswap_v2": CANONICAL_V2, "uniswap_v3": CANONICAL_V3, "fork_v2": fork},
        "fakes": fakes,
        "swaps": swaps,
    }
