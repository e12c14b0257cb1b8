"""What the devnet holds and does: tokens, pools, the swap plan, and the
record of every Swap log with the values quorvane is expected to report.

Expected values come from what this file sent (V2 amounts from the pair
formula, V3 amounts checked against the requested exact input/output) and
from the rules the system documents for direction, decimals and USD value;
every receipt is decoded and compared, and any disagreement aborts start-up.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any

from eth_abi import encode as abi_encode

from .chain import RpcClient, RpcError, calldata, checksum, decode, event_topic, strip0x, to_int, topic_address

# Mainnet addresses the system recognises.
WETH = checksum("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2")
USDC = checksum("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48")
USDT = checksum("0xdAC17F958D2ee523a2206206994597C13D831ec7")
DAI = checksum("0x6B175474E89094C44Da98b954EedeAC495271d0F")
MULTICALL3 = checksum("0xcA11bde05977b3631167028862bE2a173976CA11")
ETH_USD_FEED = checksum("0x5f4ec3df9cbd43714fe2740f5e3616155c5b8419")

V2_SWAP_TOPIC = event_topic("Swap(address,uint256,uint256,uint256,uint256,address)")
V3_SWAP_TOPIC = event_topic("Swap(address,address,int256,int256,uint160,uint128,int24)")

FEED_DECIMALS = 8
DEFAULT_ANSWER = 2500 * 10**FEED_DECIMALS
STALENESS_SECONDS = 86400

STABLE_ADDRESSES = {USDC.lower(), USDT.lower(), DAI.lower()}
STABLE_SYMBOLS = {"dai", "usdc", "usdt", "busd", "tusd", "usdd", "usdce", "fdusd", "usdc.e", "usdt.e"}

GENESIS_TIMESTAMP = 1_700_000_000
SETUP_BLOCK_INTERVAL = 12
SWAP_GAS = 1_500_000
SETUP_GAS = 15_000_000
DEPLOYER = 0  # anvil account index; traders are 1..5, plain recipients 6 and 7

# TickMath bounds rounded inwards to each fee tier's tick spacing.
TICK_SPACING = {500: 10, 3000: 60, 10000: 200}
MAX_TICK = 887272


@dataclass(frozen=True)
class TokenDef:
    key: str
    contract: str  # "Token", "Bytes32SymbolToken" or "NoNameToken"
    name: str | None
    symbol: str
    decimals: int
    usd_price: str  # only sizes the pools' liquidity
    fixed_address: str | None = None


TOKENS = [
    TokenDef("WETH", "Token", "Wrapped Ether", "WETH", 18, "2500", WETH),
    TokenDef("USDC", "Token", "USD Coin", "USDC", 6, "1", USDC),
    TokenDef("USDT", "Token", "Tether USD", "USDT", 6, "1", USDT),
    TokenDef("DAI", "Token", "Dai Stablecoin", "DAI", 18, "1", DAI),
    TokenDef("TKN", "Token", "Test Token", "TKN", 18, "2"),
    TokenDef("TKN2", "Token", "Second Test Token", "TKN2", 18, "0.5"),
    # Stable only through its symbol ("usd" inside), at a deployed address.
    TokenDef("xUSD", "Token", "Example Dollar", "xUSD", 6, "1"),
    # symbol() answers a raw bytes32: the system's metadata lookup fails.
    TokenDef("B32", "Bytes32SymbolToken", "Bytes32 Symbol Token", "B32", 18, "25"),
    # No name() at all; symbol and decimals work. Odd decimals on purpose.
    TokenDef("NONAME", "NoNameToken", None, "NONAME", 9, "2.5"),
]
TOKEN_BY_KEY = {t.key: t for t in TOKENS}


@dataclass(frozen=True)
class PoolDef:
    key: str
    protocol: str
    token_a: str
    token_b: str
    depth_usd: int  # value of each side of the initial liquidity
    fee: int | None = None


POOLS = [
    PoolDef("weth_usdc_v2", "uniswap_v2", "WETH", "USDC", 5_000_000),
    PoolDef("weth_dai_v2", "uniswap_v2", "WETH", "DAI", 2_000_000),
    PoolDef("usdt_tkn_v2", "uniswap_v2", "USDT", "TKN", 1_000_000),
    PoolDef("tkn_xusd_v2", "uniswap_v2", "TKN", "xUSD", 500_000),
    PoolDef("tkn_tkn2_v2", "uniswap_v2", "TKN", "TKN2", 400_000),
    PoolDef("b32_weth_v2", "uniswap_v2", "B32", "WETH", 500_000),
    PoolDef("weth_usdc_v3", "uniswap_v3", "WETH", "USDC", 5_000_000, 500),
    PoolDef("weth_tkn_v3", "uniswap_v3", "WETH", "TKN", 1_000_000, 3000),
    PoolDef("noname_weth_v3", "uniswap_v3", "NONAME", "WETH", 500_000, 10000),
    PoolDef("dai_usdt_v3", "uniswap_v3", "DAI", "USDT", 2_000_000, 500),
]
POOL_BY_KEY = {p.key: p for p in POOLS}


@dataclass(frozen=True)
class Action:
    """One planned transaction (two for a direct V2 swap: transfer, then swap)."""

    kind: str  # "router_v2", "direct_v2", "router_v3", "hop_v3_v2", "transfer"
    trader: int
    pools: tuple[str, ...] = ()
    token_in: str = ""
    amount: str = "0"  # human units of token_in; of the bought token for exact output
    exact_out: bool = False
    recipient: int | None = None
    via: str = "router"  # "router" or "router2" (a second router instance)


def v2(trader, pool, token_in, amount, to=None, via="router"):
    return Action("router_v2", trader, (pool,), token_in, amount, recipient=to, via=via)


def v2_path(trader, pools, token_in, amount, to=None):
    return Action("router_v2", trader, tuple(pools), token_in, amount, recipient=to)


def direct(trader, pool, token_in, amount, to=None):
    return Action("direct_v2", trader, (pool,), token_in, amount, recipient=to)


def v3(trader, pool, token_in, amount, to=None, via="router"):
    return Action("router_v3", trader, (pool,), token_in, amount, recipient=to, via=via)


def v3_out(trader, pool, token_in, amount_out, to=None, via="router"):
    return Action("router_v3", trader, (pool,), token_in, amount_out, exact_out=True, recipient=to, via=via)


def hop(trader, v3_pool, token_in, amount, v2_pool, to=None):
    return Action("hop_v3_v2", trader, (v3_pool, v2_pool), token_in, amount, recipient=to)


def transfer(trader, token, amount, to):
    return Action("transfer", trader, (), token, amount, recipient=to)


# (seconds since the previous block, actions in send order). Blocks mine in
# this order, transactions inside a block in send order (anvil --order fifo).
# A direct V2 swap needs its pair untouched earlier in the same block, since
# its output is fixed when it is sent. The bytes32-symbol pool trades last,
# one swap per block, so its failing metadata touches only those blocks.
SWAP_BLOCKS: list[tuple[int, list[Action]]] = [
    (12, [v2(1, "weth_usdc_v2", "WETH", "1.5"), v3(2, "weth_usdc_v3", "USDC", "3000"), direct(3, "usdt_tkn_v2", "USDT", "500")]),
    (12, [v2(4, "weth_dai_v2", "DAI", "2000"), v3(5, "weth_tkn_v3", "WETH", "0.8")]),
    (13, [direct(1, "weth_usdc_v2", "USDC", "2500", to=6), v3(2, "noname_weth_v3", "WETH", "0.3"), v2(3, "tkn_xusd_v2", "TKN", "150")]),
    (12, [hop(4, "weth_usdc_v3", "USDC", "5000", "weth_dai_v2"), v2(5, "tkn_tkn2_v2", "TKN2", "400", via="router2")]),
    (24, []),
    (12, [v3(1, "weth_usdc_v3", "WETH", "0.33"), direct(2, "weth_usdc_v2", "WETH", "0.2")]),
    (12, [v3(1, "dai_usdt_v3", "DAI", "1000"), v3_out(3, "weth_usdc_v3", "WETH", "1200"), direct(2, "tkn_tkn2_v2", "TKN", "75")]),
    (12, [v2(5, "usdt_tkn_v2", "TKN", "300"), v3(4, "weth_tkn_v3", "TKN", "900", via="router2")]),
    (15, [v2(1, "weth_usdc_v2", "USDC", "10000"), v2(2, "weth_usdc_v2", "WETH", "0.25"), v3(3, "noname_weth_v3", "NONAME", "250")]),
    (12, [transfer(1, "USDC", "100", to=7)]),
    (12, [v3_out(5, "dai_usdt_v3", "USDT", "700"), direct(4, "tkn_xusd_v2", "xUSD", "120")]),
    (12, [v2(2, "weth_dai_v2", "WETH", "0.6"), v3(1, "weth_usdc_v3", "USDC", "800"), v2(3, "tkn_tkn2_v2", "TKN", "50")]),
    (14, [v2_path(4, ["weth_dai_v2", "weth_usdc_v2"], "DAI", "1500"), v3_out(5, "weth_tkn_v3", "WETH", "500")]),
    (12, [direct(3, "weth_dai_v2", "WETH", "0.4", to=6), v3(2, "weth_tkn_v3", "TKN", "120"), v2(1, "usdt_tkn_v2", "USDT", "250", via="router2")]),
    (12, [v3(5, "noname_weth_v3", "WETH", "0.05", to=7), v2(4, "tkn_xusd_v2", "xUSD", "60"), v3(3, "dai_usdt_v3", "USDT", "333.333333")]),
    (30, []),
    (12, [v2(1, "weth_usdc_v2", "WETH", "0.1"), v2(2, "weth_usdc_v2", "USDC", "420"), v2(3, "weth_usdc_v2", "WETH", "0.7"), v3(4, "weth_usdc_v3", "WETH", "0.9")]),
    (12, [direct(5, "usdt_tkn_v2", "TKN", "80"), v3(1, "weth_tkn_v3", "WETH", "0.15", via="router2")]),
    (12, [v2(2, "tkn_tkn2_v2", "TKN2", "90"), v3_out(3, "noname_weth_v3", "NONAME", "0.02")]),
    (12, [v2(5, "usdt_tkn_v2", "USDT", "90", to=6), v3(4, "noname_weth_v3", "NONAME", "40", via="router2")]),
    (13, [v2(4, "weth_dai_v2", "DAI", "300"), v3(5, "dai_usdt_v3", "DAI", "50"), hop(1, "weth_usdc_v3", "USDC", "700", "weth_dai_v2")]),
    (12, [v2(3, "tkn_xusd_v2", "TKN", "33"), v3(2, "weth_usdc_v3", "USDC", "1234.56")]),
    (12, [v2(1, "b32_weth_v2", "WETH", "0.5")]),
    (12, [v2(2, "b32_weth_v2", "B32", "20")]),
]


class ScenarioError(RuntimeError):
    """The chain did something other than what the devnet planned."""


def to_raw(amount: str, decimals: int) -> int:
    value = Decimal(amount) * (Decimal(10) ** decimals)
    if value != value.to_integral_value():
        raise ScenarioError(f"{amount} has more than {decimals} decimals")
    return int(value)


def decimal_amount(raw: int, decimals: int | None) -> float | None:
    """raw / 10**decimals, correctly rounded to the nearest double."""
    if decimals is None or raw < 0:
        return None
    return float(f"{raw}e-{decimals}")


def v2_amount_out(amount_in: int, reserve_in: int, reserve_out: int) -> int:
    return amount_in * 997 * reserve_out // (reserve_in * 1000 + amount_in * 997)


@dataclass
class Pool:
    defn: PoolDef
    address: str
    token0: str
    token1: str
    reserves: list[int] = field(default_factory=lambda: [0, 0])  # V2 model only
    factory: str = ""  # the factory that created it


@dataclass
class Expected:
    """One Swap log the devnet expects, compared field by field to the receipt."""

    protocol: str
    pool: Pool
    sender: str
    recipient: str
    amounts: tuple[int, ...]  # V2: (a0In, a1In, a0Out, a1Out); V3: (amount0, amount1)


class Scenario:
    def __init__(self, rpc: RpcClient, chain_id: int, helpers: dict[str, dict], v2_factory_code: str, v3_factory_code: str):
        self.rpc = rpc
        self.chain_id = chain_id
        self.helpers = helpers
        self.v2_factory_code = v2_factory_code
        self.v3_factory_code = v3_factory_code
        self.accounts = [checksum(a) for a in rpc.call("eth_accounts")]
        if len(self.accounts) < 8:
            raise ScenarioError("anvil must provide at least 8 dev accounts")
        self.deployer = self.accounts[DEPLOYER]
        self.tokens: dict[str, str] = {}  # key -> address
        self.token_meta: dict[str, TokenDef] = {}  # address -> defn
        self.pools: dict[str, Pool] = {}
        self.routers: dict[str, str] = {}
        self.price_answer = DEFAULT_ANSWER
        self.price_updated_at = 0

    # -- transactions ----------------------------------------------------

    def send(self, sender: str, to: str | None, data: str) -> dict:
        """Send and (automine on) return the successful receipt."""
        # A fixed generous limit: anvil's estimate falls short for calls that
        # re-enter through pool callbacks.
        tx: dict[str, Any] = {"from": sender, "data": data, "gas": hex(SETUP_GAS)}
        if to is not None:
            tx["to"] = to
        tx_hash = self.rpc.call("eth_sendTransaction", [tx])
        receipt = self.wait_receipt(tx_hash)
        if to_int(receipt["status"]) != 1:
            shown = {**tx, "data": data[:74] + ("..." if len(data) > 74 else "")}
            raise ScenarioError(f"setup transaction reverted: {shown}: {self._revert_reason(tx)}")
        return receipt

    def _revert_reason(self, tx: dict) -> str:
        # Replaying on the state it failed on (a revert leaves no trace) shows why.
        try:
            self.rpc.call("eth_call", [tx, "latest"])
            return "no reason when replayed"
        except RpcError as exc:
            return str(exc.error)

    def wait_receipt(self, tx_hash: str, timeout: float = 10.0) -> dict:
        # Automine answers eth_sendTransaction before the block is sealed.
        deadline = time.monotonic() + timeout
        while True:
            receipt = self.rpc.call("eth_getTransactionReceipt", [tx_hash])
            if receipt is not None:
                return receipt
            if time.monotonic() > deadline:
                raise ScenarioError(f"no receipt for {tx_hash}")
            time.sleep(0.001)

    def deploy(self, code: str, types: list[str] | None = None, args: list | None = None) -> str:
        data = code + (abi_encode(types, args).hex() if types else "")
        receipt = self.send(self.deployer, None, data)
        return checksum(receipt["contractAddress"])

    def call(self, to: str, signature: str, out_types: list[str], *args, block: str | int = "latest") -> tuple:
        return decode(out_types, self.rpc.eth_call(to, calldata(signature, *args), block))

    # -- setup -----------------------------------------------------------

    def setup(self) -> None:
        self.rpc.call("anvil_setBlockTimestampInterval", [SETUP_BLOCK_INTERVAL])
        self._deploy_tokens()
        self._place_fixed(MULTICALL3, self.deploy(self.helpers["Multicall"]["bytecode"]))
        self._place_fixed(ETH_USD_FEED, self.deploy(self.helpers["PriceFeed"]["bytecode"]))
        self.routers["router"] = self.deploy(self.helpers["Router"]["bytecode"])
        self.routers["router2"] = self.deploy(self.helpers["Router"]["bytecode"])
        v2_factory = self.deploy(self.v2_factory_code, ["address"], [self.deployer])
        v3_factory = self.deploy(self.v3_factory_code)
        self._fund_accounts()
        self.set_price(DEFAULT_ANSWER, None)
        for defn in POOLS:
            if defn.protocol == "uniswap_v2":
                self._create_v2(v2_factory, defn)
            else:
                self._create_v3(v3_factory, defn)
        self._check_metadata()

    def _place_fixed(self, fixed: str, deployed: str) -> None:
        code = self.rpc.call("eth_getCode", [deployed, "latest"])
        self.rpc.call("anvil_setCode", [fixed, code])

    def _deploy_tokens(self) -> None:
        for defn in TOKENS:
            code = self.helpers[defn.contract]["bytecode"]
            if defn.contract == "Token":
                address = self.deploy(code, ["string", "string", "uint8"], [defn.name, defn.symbol, defn.decimals])
            elif defn.contract == "Bytes32SymbolToken":
                word = defn.symbol.encode().ljust(32, b"\0")
                address = self.deploy(code, ["string", "bytes32", "uint8"], [defn.name, word, defn.decimals])
            else:
                address = self.deploy(code, ["string", "uint8"], [defn.symbol, defn.decimals])
            if defn.fixed_address:
                # Metadata sits in immutables, so the code alone carries it.
                self._place_fixed(defn.fixed_address, address)
                address = defn.fixed_address
            self.tokens[defn.key] = address
            self.token_meta[address] = defn

    def _fund_accounts(self) -> None:
        calls = []
        for defn in TOKENS:
            token = self.tokens[defn.key]
            calls.append((self.deployer, token, calldata("mint(address,uint256)", self.deployer, 10**12 * 10**defn.decimals)))
            calls.append((self.deployer, token, calldata("approve(address,uint256)", self.routers["router"], 2**256 - 1)))
            for trader in range(1, 6):
                who = self.accounts[trader]
                calls.append((self.deployer, token, calldata("mint(address,uint256)", who, 10**6 * 10**defn.decimals)))
                for router in self.routers.values():
                    calls.append((who, token, calldata("approve(address,uint256)", router, 2**256 - 1)))
        for sender, to, data in calls:
            self.send(sender, to, data)

    def _liquidity(self, defn: PoolDef, token0: str, token1: str) -> tuple[int, int]:
        raws = []
        for token in (token0, token1):
            meta = self.token_meta[token]
            units = Decimal(defn.depth_usd) / Decimal(meta.usd_price)
            raws.append(int(units * (Decimal(10) ** meta.decimals)))
        return raws[0], raws[1]

    def _create_v2(self, factory: str, defn: PoolDef) -> None:
        a, b = self.tokens[defn.token_a], self.tokens[defn.token_b]
        self.send(self.deployer, factory, calldata("createPair(address,address)", a, b))
        (pair,) = self.call(factory, "getPair(address,address)", ["address"], a, b)
        pool = self._pool(defn, checksum(pair))
        pool.factory = checksum(factory)
        amount0, amount1 = self._liquidity(defn, pool.token0, pool.token1)
        self.send(
            self.deployer,
            self.routers["router"],
            calldata("addLiquidityV2(address,uint256,uint256,address)", pool.address, amount0, amount1, self.deployer),
        )
        r0, r1, _ = self.call(pool.address, "getReserves()", ["uint112", "uint112", "uint32"])
        if (r0, r1) != (amount0, amount1):
            raise ScenarioError(f"{defn.key}: reserves {r0},{r1} after adding {amount0},{amount1}")
        pool.reserves = [r0, r1]

    def _create_v3(self, factory: str, defn: PoolDef) -> None:
        a, b = self.tokens[defn.token_a], self.tokens[defn.token_b]
        self.send(self.deployer, factory, calldata("createPool(address,address,uint24)", a, b, defn.fee))
        (address,) = self.call(factory, "getPool(address,address,uint24)", ["address"], a, b, defn.fee)
        pool = self._pool(defn, checksum(address))
        pool.factory = checksum(factory)
        amount0, amount1 = self._liquidity(defn, pool.token0, pool.token1)
        sqrt_price_x96 = math.isqrt(amount1 * 2**192 // amount0)
        self.send(self.deployer, pool.address, calldata("initialize(uint160)", sqrt_price_x96))
        spacing = TICK_SPACING[defn.fee]
        upper = MAX_TICK // spacing * spacing
        liquidity = math.isqrt(amount0 * amount1)
        self.send(
            self.deployer,
            self.routers["router"],
            calldata("mintV3(address,int24,int24,uint128)", pool.address, -upper, upper, liquidity),
        )

    def _pool(self, defn: PoolDef, address: str) -> Pool:
        if int(address, 16) == 0:
            raise ScenarioError(f"{defn.key}: factory returned no pool")
        (t0,) = self.call(address, "token0()", ["address"])
        (t1,) = self.call(address, "token1()", ["address"])
        t0, t1 = checksum(t0), checksum(t1)
        expected = sorted([self.tokens[defn.token_a], self.tokens[defn.token_b]], key=lambda x: int(x, 16))
        if [t0, t1] != expected:
            raise ScenarioError(f"{defn.key}: token0/token1 are {t0}/{t1}, expected {expected}")
        pool = Pool(defn, address, t0, t1)
        self.pools[defn.key] = pool
        return pool

    def _check_metadata(self) -> None:
        """Every token answers as designed, at its final address."""
        for defn in TOKENS:
            token = self.tokens[defn.key]
            (decimals,) = self.call(token, "decimals()", ["uint8"])
            if defn.contract == "Bytes32SymbolToken":
                raw = self.rpc.eth_call(token, calldata("symbol()"))
                symbol_ok = bytes.fromhex(strip0x(raw)) == defn.symbol.encode().ljust(32, b"\0")
            else:
                (symbol,) = self.call(token, "symbol()", ["string"])
                symbol_ok = symbol == defn.symbol
            if defn.name is not None:
                (name,) = self.call(token, "name()", ["string"])
                name_ok = name == defn.name
            else:
                try:
                    self.rpc.eth_call(token, calldata("name()"))
                    name_ok = False
                except RpcError:
                    name_ok = True
            if decimals != defn.decimals or not symbol_ok or not name_ok:
                raise ScenarioError(f"token {defn.key} at {token} does not answer its metadata")

    # -- price feed --------------------------------------------------------

    def set_price(self, answer: int, updated_at: int | None) -> int:
        """Set the feed; updated_at None means the time of the carrying block.
        Needs automine on. Returns the block number that holds the change."""
        if updated_at is None:
            data = calldata("setAnswer(int256)", answer)
        else:
            data = calldata("setRoundData(int256,uint256)", answer, updated_at)
        receipt = self.send(self.deployer, ETH_USD_FEED, data)
        block = to_int(receipt["blockNumber"])
        _, got_answer, _, got_updated, _ = self.call(
            ETH_USD_FEED, "latestRoundData()", ["uint80", "int256", "uint256", "uint256", "uint80"], block=block
        )
        if updated_at is None:
            updated_at = to_int(self.rpc.call("eth_getBlockByNumber", [hex(block), False])["timestamp"])
        if (got_answer, got_updated) != (answer, updated_at):
            raise ScenarioError(f"price feed holds {got_answer}/{got_updated}, expected {answer}/{updated_at}")
        self.price_answer, self.price_updated_at = answer, updated_at
        return block

    # -- swaps -------------------------------------------------------------

    def run_swaps(self) -> dict:
        self.rpc.call("evm_setAutomine", [False])
        try:
            latest = self.rpc.call("eth_getBlockByNumber", ["latest", False])
            timestamp = to_int(latest["timestamp"])
            rows: list[dict] = []
            blocks: dict[int, int] = {}
            hashes: dict[int, str] = {}
            for gap, actions in SWAP_BLOCKS:
                timestamp += gap
                block, produced, hashes[block] = self._run_block(actions, timestamp)
                blocks[block] = timestamp
                rows.extend(produced)
        finally:
            self.rpc.call("evm_setAutomine", [True])
        swap_blocks = sorted({r["block_number"] for r in rows})
        from_block, to_block = swap_blocks[0], swap_blocks[-1]
        self._check_reserves()
        self._check_logs_complete(rows, from_block, to_block)
        blocks = {b: t for b, t in blocks.items() if from_block <= b <= to_block}
        hashes = {b: h for b, h in hashes.items() if b in blocks}
        return self._record(rows, blocks, hashes, from_block, to_block)

    def _run_block(self, actions: list[Action], timestamp: int) -> tuple[int, list[dict], str]:
        sent: list[tuple[Action, list[str], dict]] = []
        touched: set[str] = set()
        for action in actions:
            hashes, extra = self._send_action(action, touched)
            sent.append((action, hashes, extra))
            touched.update(action.pools)
        self.rpc.call("evm_mine", [timestamp])
        block_info = self.rpc.call("eth_getBlockByNumber", ["latest", False])
        block = to_int(block_info["number"])
        all_hashes = [h for _, hashes, _ in sent for h in hashes]
        if block_info["transactions"] != all_hashes or to_int(block_info["timestamp"]) != timestamp:
            raise ScenarioError(f"block {block} does not hold the planned transactions in order")
        receipts = dict(zip(all_hashes, self.rpc.batch([("eth_getTransactionReceipt", [h]) for h in all_hashes])))
        transactions = dict(zip(all_hashes, self.rpc.batch([("eth_getTransactionByHash", [h]) for h in all_hashes])))
        rows = []
        for action, hashes, extra in sent:
            for h in hashes:
                if to_int(receipts[h]["status"]) != 1:
                    raise ScenarioError(f"{action} reverted in block {block}")
            if action.kind == "transfer":
                continue
            swap_hash = hashes[-1]
            rows.extend(self._check_action(action, extra, receipts[swap_hash], transactions[swap_hash], timestamp))
        return block, rows, block_info["hash"]

    def _who(self, index: int | None, default: int) -> str:
        return self.accounts[default if index is None else index]

    def _send_action(self, action: Action, touched: set[str]) -> tuple[list[str], dict]:
        trader = self.accounts[action.trader]
        recipient = self._who(action.recipient, action.trader)
        token_in = self.tokens[action.token_in]
        decimals_in = TOKEN_BY_KEY[action.token_in].decimals

        def send(to: str, data: str, gas: int = SWAP_GAS) -> str:
            return self.rpc.call("eth_sendTransaction", [{"from": trader, "to": to, "data": data, "gas": hex(gas)}])

        if action.kind == "transfer":
            amount = to_raw(action.amount, decimals_in)
            return [send(token_in, calldata("transfer(address,uint256)", recipient, amount), 100_000)], {}

        if action.kind == "router_v2":
            pairs = [self.pools[k].address for k in action.pools]
            data = calldata(
                "swapV2(address[],address,uint256,address)", pairs, token_in, to_raw(action.amount, decimals_in), recipient
            )
            return [send(self.routers[action.via], data)], {}

        if action.kind == "direct_v2":
            # The output is fixed now, from the reserves at the end of the
            # previous block: nothing earlier in this block may move them.
            pool = self.pools[action.pools[0]]
            if pool.defn.key in touched:
                raise ScenarioError(f"direct swap on {pool.defn.key} after another trade in the same block")
            amount_in = to_raw(action.amount, decimals_in)
            zero_in = token_in == pool.token0
            r_in, r_out = (pool.reserves[0], pool.reserves[1]) if zero_in else (pool.reserves[1], pool.reserves[0])
            out = v2_amount_out(amount_in, r_in, r_out)
            outs = (0, out) if zero_in else (out, 0)
            first = send(token_in, calldata("transfer(address,uint256)", pool.address, amount_in), 100_000)
            second = send(pool.address, calldata("swap(uint256,uint256,address,bytes)", outs[0], outs[1], recipient, b""))
            return [first, second], {"outs": outs}

        if action.kind == "router_v3":
            pool = self.pools[action.pools[0]]
            zero_for_one = token_in == pool.token0
            if action.exact_out:
                bought = pool.token1 if zero_for_one else pool.token0
                specified = -to_raw(action.amount, self.token_meta[bought].decimals)
            else:
                specified = to_raw(action.amount, decimals_in)
            data = calldata("swapV3(address,bool,int256,address)", pool.address, zero_for_one, specified, recipient)
            return [send(self.routers[action.via], data)], {}

        if action.kind == "hop_v3_v2":
            pool, pair = self.pools[action.pools[0]], self.pools[action.pools[1]]
            data = calldata(
                "swapV3ThenV2(address,bool,uint256,address,address)",
                pool.address,
                token_in == pool.token0,
                to_raw(action.amount, decimals_in),
                pair.address,
                recipient,
            )
            return [send(self.routers[action.via], data)], {}

        raise ScenarioError(f"unknown action {action.kind}")

    def _v2_leg(self, pool: Pool, token_in: str, amount_in: int, sender: str, to: str, outs=None) -> Expected:
        """Expected V2 Swap log; advances the reserve model."""
        zero_in = token_in == pool.token0
        r0, r1 = pool.reserves
        out = v2_amount_out(amount_in, r0, r1) if zero_in else v2_amount_out(amount_in, r1, r0)
        if outs is not None and outs != ((0, out) if zero_in else (out, 0)):
            raise ScenarioError(f"direct swap on {pool.defn.key} asked {outs}, the model gives {out}")
        if zero_in:
            amounts = (amount_in, 0, 0, out)
            pool.reserves = [r0 + amount_in, r1 - out]
        else:
            amounts = (0, amount_in, out, 0)
            pool.reserves = [r0 - out, r1 + amount_in]
        return Expected("uniswap_v2", pool, sender, to, amounts)

    def _check_action(self, action: Action, extra: dict, receipt: dict, tx: dict, timestamp: int) -> list[dict]:
        logs = [lg for lg in receipt["logs"] if lg["topics"] and lg["topics"][0] in (V2_SWAP_TOPIC, V3_SWAP_TOPIC)]
        trader = self.accounts[action.trader]
        recipient = self._who(action.recipient, action.trader)
        token_in = self.tokens[action.token_in]
        router = self.routers.get(action.via)
        expected: list[Expected] = []

        if action.kind == "router_v2":
            amount = to_raw(action.amount, TOKEN_BY_KEY[action.token_in].decimals)
            for i, key in enumerate(action.pools):
                pool = self.pools[key]
                to = self.pools[action.pools[i + 1]].address if i + 1 < len(action.pools) else recipient
                leg = self._v2_leg(pool, token_in, amount, router, to)
                expected.append(leg)
                amount = leg.amounts[3] if token_in == pool.token0 else leg.amounts[2]
                token_in = pool.token1 if token_in == pool.token0 else pool.token0
        elif action.kind == "direct_v2":
            pool = self.pools[action.pools[0]]
            amount = to_raw(action.amount, TOKEN_BY_KEY[action.token_in].decimals)
            expected.append(self._v2_leg(pool, token_in, amount, trader, recipient, extra["outs"]))
        elif action.kind in ("router_v3", "hop_v3_v2"):
            pool = self.pools[action.pools[0]]
            leg_recipient = self.pools[action.pools[1]].address if action.kind == "hop_v3_v2" else recipient
            if not logs:
                raise ScenarioError(f"{action}: no Swap log")
            amount0, amount1 = self._v3_amounts(logs[0])
            self._check_v3(action, pool, token_in, amount0, amount1)
            expected.append(Expected("uniswap_v3", pool, router, leg_recipient, (amount0, amount1)))
            if action.kind == "hop_v3_v2":
                pair = self.pools[action.pools[1]]
                middle_token = pool.token1 if token_in == pool.token0 else pool.token0
                middle = -(amount1 if token_in == pool.token0 else amount0)
                expected.append(self._v2_leg(pair, middle_token, middle, router, recipient))

        if len(logs) != len(expected):
            raise ScenarioError(f"{action}: {len(logs)} Swap logs, expected {len(expected)}")
        rows = []
        for log, exp in zip(logs, expected):
            decoded = self._decode_swap(log)
            want = (exp.protocol, exp.pool.address, exp.sender, exp.recipient, exp.amounts)
            if decoded != want:
                raise ScenarioError(f"{action}: receipt log {decoded} differs from expected {want}")
            rows.append(self._row(exp, log, tx, timestamp))
        return rows

    @staticmethod
    def _v3_amounts(log: dict) -> tuple[int, int]:
        amount0, amount1, *_ = decode(["int256", "int256", "uint160", "uint128", "int24"], log["data"])
        return amount0, amount1

    def _check_v3(self, action: Action, pool: Pool, token_in: str, amount0: int, amount1: int) -> None:
        zero_for_one = token_in == pool.token0
        paid, got = (amount0, -amount1) if zero_for_one else (amount1, -amount0)
        if paid <= 0 or got <= 0:
            raise ScenarioError(f"{action}: V3 amounts {amount0}/{amount1} do not match the direction")
        if action.exact_out:
            bought = pool.token1 if zero_for_one else pool.token0
            if got != to_raw(action.amount, self.token_meta[bought].decimals):
                raise ScenarioError(f"{action}: exact output gave {got}")
        elif paid != to_raw(action.amount, TOKEN_BY_KEY[action.token_in].decimals):
            raise ScenarioError(f"{action}: exact input took {paid}")

    @staticmethod
    def _decode_swap(log: dict) -> tuple:
        topics = log["topics"]
        pool = checksum(log["address"])
        sender, recipient = topic_address(topics[1]), topic_address(topics[2])
        if topics[0] == V2_SWAP_TOPIC:
            amounts = decode(["uint256"] * 4, log["data"])
            return ("uniswap_v2", pool, sender, recipient, tuple(amounts))
        amount0, amount1, *_ = decode(["int256", "int256", "uint160", "uint128", "int24"], log["data"])
        return ("uniswap_v3", pool, sender, recipient, (amount0, amount1))

    # -- expected values ---------------------------------------------------

    def _system_view(self, token: str) -> tuple[str | None, int | None]:
        """Symbol and decimals as the system sees them: a bytes32 symbol
        fails the whole metadata lookup, so neither is known."""
        defn = self.token_meta[token]
        if defn.contract == "Bytes32SymbolToken":
            return None, None
        return defn.symbol, defn.decimals

    def _row(self, exp: Expected, log: dict, tx: dict, timestamp: int) -> dict:
        pool = exp.pool
        if exp.protocol == "uniswap_v2":
            a0_in, a1_in, a0_out, a1_out = exp.amounts
            if a0_in == 0:
                sold_raw, bought_raw, sold, bought = a1_in, a0_out, pool.token1, pool.token0
            else:
                sold_raw, bought_raw, sold, bought = a0_in, a1_out, pool.token0, pool.token1
        else:
            amount0, amount1 = exp.amounts
            if amount0 < 0:
                sold_raw, bought_raw, sold, bought = amount1, -amount0, pool.token1, pool.token0
            else:
                sold_raw, bought_raw, sold, bought = amount0, -amount1, pool.token0, pool.token1
        sym0, dec0 = self._system_view(pool.token0)
        sym1, dec1 = self._system_view(pool.token1)
        sold_sym, sold_dec = self._system_view(sold)
        bought_sym, bought_dec = self._system_view(bought)
        sold_amount = decimal_amount(sold_raw, sold_dec)
        bought_amount = decimal_amount(bought_raw, bought_dec)
        block = to_int(log["blockNumber"])
        value, method = self._usd(block, timestamp, sold, sold_sym, sold_amount, bought, bought_sym, bought_amount)
        return {
            "block_number": block,
            "block_timestamp": timestamp,
            "tx_hash": log["transactionHash"].lower(),
            "log_index": to_int(log["logIndex"]),
            "dex_protocol": exp.protocol,
            "pool_address": pool.address,
            "taker": exp.sender,
            "recipient": exp.recipient,
            "token0_address": pool.token0,
            "token1_address": pool.token1,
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
            "value_usd": value,
            "value_usd_method": method,
            "symbol_failure": self.token_meta[pool.token0].contract == "Bytes32SymbolToken"
            or self.token_meta[pool.token1].contract == "Bytes32SymbolToken",
        }

    def _usd(self, block, timestamp, sold, sold_sym, sold_amount, bought, bought_sym, bought_amount):
        def stable_address(addr: str) -> bool:
            return addr.lower() in STABLE_ADDRESSES

        def stable_symbol(sym: str | None) -> bool:
            return sym is not None and (sym.lower() in STABLE_SYMBOLS or "usd" in sym.lower())

        for addr, sym, amount in ((sold, sold_sym, sold_amount), (bought, bought_sym, bought_amount)):
            if (stable_address(addr) or stable_symbol(sym)) and amount is not None:
                return amount, "stable_passthrough" if stable_address(addr) else "stable_symbol_passthrough"
        if self.chain_id != 1 or WETH not in (sold, bought):
            # Without network overrides only chain 1 has a price feed.
            return None, None
        price = self._price_at(block, timestamp)
        if price is None:
            return None, None
        if sold == WETH and sold_amount is not None:
            native = sold_amount
        elif bought == WETH and bought_amount is not None:
            native = bought_amount
        else:
            return None, None
        return native * price, "weth_chainlink"

    def _price_at(self, block: int, timestamp: int) -> float | None:
        _, answer, _, updated_at, _ = self.call(
            ETH_USD_FEED, "latestRoundData()", ["uint80", "int256", "uint256", "uint256", "uint80"], block=block
        )
        if (answer, updated_at) != (self.price_answer, self.price_updated_at):
            raise ScenarioError(f"price feed at block {block} holds {answer}/{updated_at}")
        if updated_at + STALENESS_SECONDS < timestamp or answer <= 0:
            return None
        return float(answer) / (10.0**FEED_DECIMALS)

    # -- whole-run checks ----------------------------------------------------

    def _check_reserves(self) -> None:
        for pool in self.pools.values():
            if pool.defn.protocol != "uniswap_v2":
                continue
            r0, r1, _ = self.call(pool.address, "getReserves()", ["uint112", "uint112", "uint32"])
            if [r0, r1] != pool.reserves:
                raise ScenarioError(f"{pool.defn.key}: reserves {r0},{r1}, the model has {pool.reserves}")

    def _check_logs_complete(self, rows: list[dict], from_block: int, to_block: int) -> None:
        logs = self.rpc.call(
            "eth_getLogs",
            [{"fromBlock": hex(from_block), "toBlock": hex(to_block), "topics": [[V2_SWAP_TOPIC, V3_SWAP_TOPIC]]}],
        )
        on_chain = [(to_int(lg["blockNumber"]), to_int(lg["logIndex"]), lg["transactionHash"].lower()) for lg in logs]
        recorded = [(r["block_number"], r["log_index"], r["tx_hash"]) for r in rows]
        if sorted(on_chain) != sorted(recorded) or recorded != sorted(recorded):
            raise ScenarioError("the chain's Swap logs and the record differ")

    def _record(
        self, rows: list[dict], blocks: dict[int, int], hashes: dict[int, str], from_block: int, to_block: int
    ) -> dict:
        tokens = {}
        for defn in TOKENS:
            tokens[self.tokens[defn.key]] = {
                "symbol": defn.symbol,
                "name": defn.name,
                "decimals": defn.decimals,
                "symbol_is_bytes32": defn.contract == "Bytes32SymbolToken",
                "has_name": defn.name is not None,
            }
        return {
            "chain_id": self.chain_id,
            "url": self.rpc.url,
            "from_block": from_block,
            "to_block": to_block,
            "multicall3": MULTICALL3,
            "price_feed": {
                "address": ETH_USD_FEED,
                "decimals": FEED_DECIMALS,
                "answer": self.price_answer,
                "updated_at": self.price_updated_at,
            },
            "router": self.routers["router"],
            "tokens": tokens,
            "pools": [
                {"address": p.address, "protocol": p.defn.protocol, "token0": p.token0, "token1": p.token1,
                 "factory": p.factory}
                for p in self.pools.values()
            ],
            "blocks": {str(b): t for b, t in sorted(blocks.items())},
            "block_hashes": {str(b): h for b, h in sorted(hashes.items())},
            "swaps": rows,
        }


def build(rpc: RpcClient, chain_id: int, helpers: dict, v2_code: str, v3_code: str) -> tuple[Scenario, dict]:
    scenario = Scenario(rpc, chain_id, helpers, v2_code, v3_code)
    scenario.setup()
    record = scenario.run_swaps()
    return scenario, record


__all__ = ["Scenario", "ScenarioError", "build", "WETH", "USDC", "USDT", "DAI", "MULTICALL3", "ETH_USD_FEED"]
