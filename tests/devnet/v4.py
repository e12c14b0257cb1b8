"""Uniswap V4 added to a running devnet after its swap history: the real
PoolManager and its test routers from @uniswap/v4-core's compiled artifacts,
three pools (native ETH/USDC, native ETH/TKN, and TKN/TKN2 with a dynamic-fee
hook) and swaps both ways, exact input and exact output, each in its own block.

The record holds, per Swap log, the row the bulk surface must write. Its
amounts are checked against what was sent and against the trader's balances
(for ETH, less the gas paid): V4 logs the swapper's view, so a negative amount
is what the trader paid, a positive one what it received. Only V4 tests start
this scenario; the shared record is not touched.

    record = build_v4(devnet)
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction

from eth_abi import encode as abi_encode

from . import contracts
from .chain import calldata, checksum, decode, event_topic, keccak, to_int
from .scenario import USDC, WETH, STABLE_ADDRESSES, ScenarioError, decimal_amount

SWAP_TOPIC = event_topic("Swap(bytes32,address,int128,int128,uint160,uint128,int24,uint24)")
INITIALIZE_TOPIC = event_topic("Initialize(bytes32,address,address,uint24,int24,address,uint160,int24)")
NATIVE = "0x0000000000000000000000000000000000000000"
KEY_TYPE = "(address,address,uint24,int24,address)"
DYNAMIC_FEE = 0x800000
MIN_SQRT_PRICE = 4295128739
MAX_SQRT_PRICE = 1461446703485210103287273052203988822378723970342
MAX_TICK = 887272
# Where the presets put mainnet's PoolManager: the devnet's chain 1 has it there too.
PRESET_POOL_MANAGERS = {1: checksum("0x000000000004444c5dc75cB358380D2e3dE08A90")}
# A hook's permissions are the low bits of its address: afterInitialize (bit 12)
# and beforeSwap (bit 7), the two DynamicFeesTestHook uses to set its fee.
HOOK_ADDRESS = checksum("0x0000000000000000000000000000000000011080")


@dataclass
class V4Pool:
    name: str
    currency0: str
    currency1: str
    fee: int
    tick_spacing: int
    hooks: str

    @property
    def key(self) -> tuple:
        return (self.currency0, self.currency1, self.fee, self.tick_spacing, self.hooks)

    @property
    def id(self) -> str:
        return "0x" + keccak(abi_encode(["address", "address", "uint24", "int24", "address"], list(self.key))).hex()


def _sqrt_price_x96(price: Fraction) -> int:
    """sqrt(currency1 raw per currency0 raw) in Q64.96."""
    return math.isqrt(price.numerator * 2**192 // price.denominator)


class V4Scenario:
    def __init__(self, devnet):
        self.s = devnet._scenario
        s = self.s
        s.rpc.call("evm_setAutomine", [True])
        self.chain_id = s.chain_id
        self.trader = s.accounts[1]
        manager = contracts.uniswap_v4_artifact("PoolManager")
        self.manager = s.deploy(manager["bytecode"], ["address"], [s.deployer])
        if self.chain_id in PRESET_POOL_MANAGERS:
            self.manager = self._place(self.manager, PRESET_POOL_MANAGERS[self.chain_id], manager["immutables"])
        self.liquidity_router = s.deploy(
            contracts.uniswap_v4_artifact("PoolModifyLiquidityTest")["bytecode"], ["address"], [self.manager]
        )
        self.swap_router = s.deploy(contracts.uniswap_v4_artifact("PoolSwapTest")["bytecode"], ["address"], [self.manager])
        hook = contracts.uniswap_v4_artifact("DynamicFeesTestHook")["deployedBytecode"]
        s.rpc.call("anvil_setCode", [HOOK_ADDRESS, hook])
        s.send(s.deployer, HOOK_ADDRESS, calldata("setManager(address)", self.manager))
        self.tokens = {"USDC": USDC, "TKN": s.tokens["TKN"], "TKN2": s.tokens["TKN2"]}
        for token in self.tokens.values():
            for who in (s.deployer, self.trader):
                s.send(s.deployer, token, calldata("mint(address,uint256)", who, 10**30))
            s.send(s.deployer, token, calldata("approve(address,uint256)", self.liquidity_router, 2**256 - 1))
            s.send(self.trader, token, calldata("approve(address,uint256)", self.swap_router, 2**256 - 1))
        self.pools: dict[str, V4Pool] = {}

    def _place(self, deployed: str, fixed: str, immutables: list[tuple[int, int]]) -> str:
        """The deployed PoolManager's code and owner at `fixed`. Its one
        immutable is its own address (it refuses delegate calls), so that word
        is rewritten to the new address."""
        rpc = self.s.rpc
        code = bytearray(bytes.fromhex(rpc.call("eth_getCode", [deployed, "latest"])[2:]))
        for start, length in immutables:
            if code[start : start + length] != bytes.fromhex(deployed[2:].lower()).rjust(length, b"\0"):
                raise ScenarioError(f"PoolManager immutable at {start} is not its address")
            code[start : start + length] = bytes.fromhex(fixed[2:].lower()).rjust(length, b"\0")
        rpc.call("anvil_setCode", [fixed, "0x" + code.hex()])
        rpc.call("anvil_setStorageAt", [fixed, "0x0", rpc.call("eth_getStorageAt", [deployed, "0x0", "latest"])])
        return fixed

    # -- transactions --------------------------------------------------------

    def _send(self, sender: str, to: str, data: str, value: int = 0) -> dict:
        s = self.s
        tx = {"from": sender, "to": to, "data": data, "gas": hex(5_000_000), "value": hex(value)}
        receipt = s.wait_receipt(s.rpc.call("eth_sendTransaction", [tx]))
        if to_int(receipt["status"]) != 1:
            raise ScenarioError(f"V4 transaction to {to} reverted: {s._revert_reason(tx)}")
        return receipt

    def _balance(self, currency: str, who: str, block: int) -> int:
        if currency == NATIVE:
            return to_int(self.s.rpc.call("eth_getBalance", [who, hex(block)]))
        (value,) = self.s.call(currency, "balanceOf(address)", ["uint256"], who, block=block)
        return value

    # -- pools ----------------------------------------------------------------

    def pool(self, name: str, a: str, b: str, price_b_per_a: Fraction, fee: int, spacing: int, hooks: str,
             reserve_a: int) -> V4Pool:
        """Initialises the pool of currencies a and b at `price_b_per_a` (raw
        units) and adds full-range liquidity holding about `reserve_a` of a."""
        c0, c1 = sorted((checksum(a), checksum(b)), key=lambda c: int(c, 16))
        price = price_b_per_a if c0 == checksum(a) else 1 / price_b_per_a
        pool = V4Pool(name, c0, c1, fee, spacing, checksum(hooks))
        sqrt_price = _sqrt_price_x96(price)
        receipt = self._send(self.s.deployer, self.manager,
                             calldata(f"initialize({KEY_TYPE},uint160)", pool.key, sqrt_price))
        logs = [l for l in receipt["logs"] if l["topics"][0] == INITIALIZE_TOPIC]
        if len(logs) != 1 or logs[0]["topics"][1] != pool.id:
            raise ScenarioError(f"V4 pool {name}: Initialize log does not name id {pool.id}")
        reserve0 = reserve_a if c0 == checksum(a) else int(reserve_a * price_b_per_a)
        liquidity = reserve0 * sqrt_price // 2**96
        top = MAX_TICK // spacing * spacing
        value = 2 * reserve0 if c0 == NATIVE else 0
        self._send(self.s.deployer, self.liquidity_router,
                   calldata(f"modifyLiquidity({KEY_TYPE},(int24,int24,int256,bytes32),bytes)",
                            pool.key, (-top, top, liquidity, b"\0" * 32), b""),
                   value)
        self.pools[name] = pool
        return pool

    # -- swaps ----------------------------------------------------------------

    def swap(self, pool: V4Pool, sell: str, amount: int, exact_output: bool = False) -> dict:
        """Sells `sell` in `pool`: `amount` of it (exact input), or whatever
        buys `amount` of the other currency (exact output). Returns the Swap
        log's fields, checked against the request and the trader's balances."""
        zero_for_one = checksum(sell) == pool.currency0
        specified = amount if exact_output else -amount
        limit = MIN_SQRT_PRICE + 1 if zero_for_one else MAX_SQRT_PRICE - 1
        value = 0
        if checksum(sell) == NATIVE:
            value = amount if not exact_output else 10**20  # the router sends back what the pool did not take
        before = to_int(self.s.rpc.call("eth_blockNumber", []))
        balances = [self._balance(c, self.trader, before) for c in (pool.currency0, pool.currency1)]
        receipt = self._send(self.trader, self.swap_router,
                             calldata(f"swap({KEY_TYPE},(bool,int256,uint160),(bool,bool),bytes)",
                                      pool.key, (zero_for_one, specified, limit), (False, False), b""),
                             value)
        logs = [l for l in receipt["logs"] if l["topics"][0] == SWAP_TOPIC]
        if len(logs) != 1:
            raise ScenarioError(f"V4 swap on {pool.name}: {len(logs)} Swap logs")
        log = logs[0]
        amount0, amount1, _, _, _, fee = decode(["int128", "int128", "uint160", "uint128", "int24", "uint24"], log["data"])
        if log["topics"][1] != pool.id or checksum(log["address"]) != self.manager:
            raise ScenarioError(f"V4 swap on {pool.name}: the log names another pool")
        # The specified side moved by exactly what was asked, in the swapper's view.
        given = amount0 if zero_for_one != exact_output else amount1
        if given != specified:
            raise ScenarioError(f"V4 swap on {pool.name}: asked {specified}, logged {given}")
        block = to_int(receipt["blockNumber"])
        gas = to_int(receipt["gasUsed"]) * to_int(receipt["effectiveGasPrice"])
        for currency, was, logged in zip((pool.currency0, pool.currency1), balances, (amount0, amount1)):
            moved = self._balance(currency, self.trader, block) - was + (gas if currency == NATIVE else 0)
            if moved != logged:
                raise ScenarioError(f"V4 swap on {pool.name}: trader's {currency} moved {moved}, the log says {logged}")
        return {"log": log, "amount0": amount0, "amount1": amount1, "fee": fee, "receipt": receipt}

    # -- the record -------------------------------------------------------------

    def _token(self, currency: str) -> tuple[str | None, int]:
        if currency == NATIVE:
            return ("ETH" if self.chain_id in (1, 31337) else None), 18
        defn = self.s.token_meta[currency]
        return defn.symbol, defn.decimals

    def row(self, pool: V4Pool, swap: dict) -> dict:
        log, receipt = swap["log"], swap["receipt"]
        amount0, amount1 = swap["amount0"], swap["amount1"]
        if amount0 < 0:  # the swapper paid currency0
            sold, bought, sold_raw, bought_raw = pool.currency0, pool.currency1, -amount0, amount1
        else:
            sold, bought, sold_raw, bought_raw = pool.currency1, pool.currency0, -amount1, amount0
        sym0, dec0 = self._token(pool.currency0)
        sym1, dec1 = self._token(pool.currency1)
        sold_sym, sold_dec = self._token(sold)
        bought_sym, bought_dec = self._token(bought)
        sold_amount = decimal_amount(sold_raw, sold_dec)
        bought_amount = decimal_amount(bought_raw, bought_dec)
        block = to_int(log["blockNumber"])
        header = self.s.rpc.call("eth_getBlockByNumber", [hex(block), False])
        timestamp = to_int(header["timestamp"])
        value, method = None, None
        for address, amount in ((sold, sold_amount), (bought, bought_amount)):
            if address.lower() in STABLE_ADDRESSES:
                value, method = amount, "stable_passthrough"
                break
        else:
            if self.chain_id == 1:
                native = [a for c, a in ((sold, sold_amount), (bought, bought_amount)) if c in (NATIVE, WETH)]
                price = self.s._price_at(block, timestamp)
                if native and price is not None:
                    value, method = native[0] * price, "weth_chainlink"
        tx = self.s.rpc.call("eth_getTransactionByHash", [receipt["transactionHash"]])
        return {
            "block_number": block,
            "block_timestamp": timestamp,
            "tx_hash": log["transactionHash"].lower(),
            "log_index": to_int(log["logIndex"]),
            "dex_protocol": "uniswap_v4",
            "pool_address": self.manager,
            "pool_factory": self.manager,  # the PoolManager made the pool
            "taker": self.swap_router,  # the PoolManager's caller
            "recipient": None,
            "token0_address": pool.currency0,
            "token1_address": pool.currency1,
            "token0_symbol": sym0,
            "token1_symbol": sym1,
            "token0_decimals": dec0,
            "token1_decimals": dec1,
            "token_bought_address": bought,
            "token_sold_address": sold,
            "token_bought_symbol": bought_sym,
            "token_sold_symbol": sold_sym,
            "token_bought_amount_raw": str(bought_raw),
            "token_sold_amount_raw": str(sold_raw),
            "token_bought_amount": bought_amount,
            "token_sold_amount": sold_amount,
            "tx_from": checksum(tx["from"]),
            "tx_to": checksum(tx["to"]),
            "gas_used": None,
            "price_weth_per_token": None,
            "value_usd": value,
            "value_usd_method": method,
            "block_hash": header["hash"],
            "pool_id": pool.id,
            "hooks": pool.hooks,
            "fee": swap["fee"],
            # What the log says, for tests of the sign: the swapper's view.
            "amount0": str(amount0),
            "amount1": str(amount1),
            "pool": pool.name,
        }


def build_v4(devnet) -> dict:
    """Deploys V4 on `devnet`, makes its pools and swaps; returns the record:
    `pool_manager`, `swap_router`, `hook`, `pools` (name -> key and id), the
    block range and `swaps` (rows in block order, as the bulk surface must
    write them, plus the logged `amount0`/`amount1` and the pool's name)."""
    v4 = V4Scenario(devnet)
    tkn, tkn2 = v4.tokens["TKN"], v4.tokens["TKN2"]
    eth_usdc = v4.pool("ETH/USDC", NATIVE, USDC, Fraction(2500 * 10**6, 10**18), 3000, 60, NATIVE, 50 * 10**18)
    eth_tkn = v4.pool("ETH/TKN", NATIVE, tkn, Fraction(1250), 500, 10, NATIVE, 50 * 10**18)
    v4.s.send(v4.s.deployer, HOOK_ADDRESS, calldata("setFee(uint24)", 5000))
    hooked = v4.pool("TKN/TKN2 hooked", tkn, tkn2, Fraction(4), DYNAMIC_FEE, 60, HOOK_ADDRESS, 100_000 * 10**18)

    plan = [
        (eth_usdc, NATIVE, 10**18, False),
        (eth_usdc, USDC, 2000 * 10**6, False),
        (eth_usdc, NATIVE, 500 * 10**6, True),  # buys exactly 500 USDC
        (eth_tkn, tkn, 1000 * 10**18, False),
        (eth_tkn, NATIVE, 300 * 10**18, True),  # buys exactly 300 TKN
        (hooked, tkn, 250 * 10**18, False),
        "fee 10000",
        (hooked, tkn2, 40 * 10**18, True),
        (hooked, tkn2, 123_456_789_012_345_678_901, False),
    ]
    rows = []
    for step in plan:
        if isinstance(step, str):
            # The hook sets the new fee before the next swap: the log carries it.
            v4.s.send(v4.s.deployer, HOOK_ADDRESS, calldata("setFee(uint24)", int(step.split()[1])))
            continue
        pool, sell, amount, exact_output = step
        rows.append(v4.row(pool, v4.swap(pool, sell, amount, exact_output)))
    from_block, to_block = rows[0]["block_number"], rows[-1]["block_number"]
    logs = v4.s.rpc.call("eth_getLogs", [{"fromBlock": hex(from_block), "toBlock": hex(to_block), "topics": [[SWAP_TOPIC]]}])
    if sorted((to_int(l["blockNumber"]), to_int(l["logIndex"])) for l in logs) != [
        (r["block_number"], r["log_index"]) for r in rows
    ]:
        raise ScenarioError("eth_getLogs over the V4 swaps does not list exactly the recorded ones")
    return {
        "chain_id": v4.chain_id,
        "from_block": from_block,
        "to_block": to_block,
        "pool_manager": v4.manager,
        "swap_router": v4.swap_router,
        "hook": HOOK_ADDRESS,
        "pools": {
            p.name: {"id": p.id, "currency0": p.currency0, "currency1": p.currency1, "fee": p.fee,
                     "tick_spacing": p.tick_spacing, "hooks": p.hooks}
            for p in v4.pools.values()
        },
        "swaps": rows,
    }


def run_v4_bench_swaps(devnet, record: dict, swaps: int = 1_000, swaps_per_tx: int = 4, txs_per_block: int = 5) -> dict:
    """`swaps` more V4 swaps on the pools of `record` (as build_v4 returned it),
    `swaps_per_tx` a transaction through contracts/V4SwapBatcher.sol and
    `txs_per_block` transactions a block, as run_bulk_swaps lays out V2/V3
    ones; both ways in turn. Returns the block range and counts, checked with
    eth_getLogs."""
    from .bulk import BLOCK_SECONDS, GAS_PER_SWAP, _latest, _mine_block, _receipt, _with_automine_off

    s = devnet._scenario
    sender = devnet.accounts[0]
    batcher = s.deploy(contracts.compile_helpers()["V4SwapBatcher"]["bytecode"], ["address"], [record["pool_manager"]])
    pools = list(record["pools"].values())
    for token in {c for p in pools for c in (p["currency0"], p["currency1"])} - {NATIVE}:
        _receipt(devnet, devnet.rpc("eth_sendTransaction", [
            {"from": sender, "to": token, "data": calldata("mint(address,uint256)", batcher, 10**30)}]))
    devnet.rpc("anvil_setBalance", [batcher, hex(10**24)])
    small = {NATIVE: 10**16, USDC: 25 * 10**6}
    plan = []
    for first in range(0, swaps, swaps_per_tx):
        keys, directions, amounts = [], [], []
        for k in range(first, min(swaps, first + swaps_per_tx)):
            pool = pools[k % len(pools)]
            zero_for_one = (k // len(pools)) % 2 == 0
            keys.append((pool["currency0"], pool["currency1"], pool["fee"], pool["tick_spacing"], pool["hooks"]))
            directions.append(zero_for_one)
            amounts.append(small.get(pool["currency0"] if zero_for_one else pool["currency1"], 10**18))
        data = calldata(f"run({KEY_TYPE}[],bool[],uint256[])", keys, directions, amounts)
        plan.append({"from": sender, "to": batcher, "data": data, "gas": hex(len(keys) * GAS_PER_SWAP + 200_000)})

    def work(rpc):
        _, timestamp = _latest(devnet)
        blocks = []
        for first in range(0, len(plan), txs_per_block):
            timestamp += BLOCK_SECONDS
            block, _ = _mine_block(devnet, rpc, plan[first : first + txs_per_block], timestamp)
            blocks.append(block)
        return blocks

    blocks = _with_automine_off(devnet, work)
    found = len(devnet.rpc("eth_getLogs", [{"fromBlock": hex(blocks[0]), "toBlock": hex(blocks[-1]),
                                            "topics": [[SWAP_TOPIC]]}]))
    if found != swaps:
        raise ScenarioError(f"asked for {swaps} V4 swaps, eth_getLogs lists {found}")
    return {"from_block": blocks[0], "to_block": blocks[-1], "swaps": found, "blocks": len(blocks),
            "transactions": len(plan)}
