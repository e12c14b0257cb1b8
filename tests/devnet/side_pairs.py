"""Uniswap V2 pairs added to a running devnet after its swap history, one
router swap each, with the amounts every swap must show. Used by scenarios
that need tokens or addresses of their own (awkward tokens, another chain's
preset addresses) without touching the shared record."""

from __future__ import annotations

from dataclasses import dataclass

from .chain import calldata, checksum, to_int
from .scenario import V2_SWAP_TOPIC, ScenarioError, v2_amount_out


@dataclass
class Pair:
    address: str
    token0: str
    token1: str
    reserves: list[int]


@dataclass
class Swap:
    """One swap as the chain holds it: who sold what, for how much."""

    tx_hash: str
    block_number: int
    pool: str
    sold: str
    bought: str
    sold_raw: int
    bought_raw: int


class SidePairs:
    def __init__(self, devnet):
        self.scenario = devnet._scenario
        s = self.scenario
        s.rpc.call("evm_setAutomine", [True])
        self.factory = s.deploy(s.v2_factory_code, ["address"], [s.deployer])
        self.router = s.routers["router"]
        self.trader = s.accounts[1]

    def fund(self, token: str, raw: int) -> None:
        """Mints `raw` to the deployer and the trader (every test token lets
        anyone mint) and lets the router move both's."""
        s = self.scenario
        for who in (s.deployer, self.trader):
            s.send(s.deployer, token, calldata("mint(address,uint256)", who, raw))
            s.send(who, token, calldata("approve(address,uint256)", self.router, 2**256 - 1))

    def pair(self, token_a: str, raw_a: int, token_b: str, raw_b: int, factory: str | None = None) -> Pair:
        """A pair of `factory` (by default this instance's own) with that liquidity."""
        s = self.scenario
        factory = factory or self.factory
        s.send(s.deployer, factory, calldata("createPair(address,address)", token_a, token_b))
        (address,) = s.call(factory, "getPair(address,address)", ["address"], token_a, token_b)
        address = checksum(address)
        (t0,) = s.call(address, "token0()", ["address"])
        t0 = checksum(t0)
        raws = {checksum(token_a): raw_a, checksum(token_b): raw_b}
        token1 = checksum(token_b) if t0 == checksum(token_a) else checksum(token_a)
        amount0, amount1 = raws[t0], raws[token1]
        s.send(s.deployer, self.router,
               calldata("addLiquidityV2(address,uint256,uint256,address)", address, amount0, amount1, s.deployer))
        r0, r1, _ = s.call(address, "getReserves()", ["uint112", "uint112", "uint32"])
        if (r0, r1) != (amount0, amount1):
            raise ScenarioError(f"pair {address}: reserves {r0},{r1} after adding {amount0},{amount1}")
        return Pair(address, t0, token1, [r0, r1])

    def swap(self, pair: Pair, token_in: str, raw_in: int) -> Swap:
        """Sells `raw_in` of `token_in` through the router, one block, and
        checks the Swap log against the pair formula."""
        s = self.scenario
        token_in = checksum(token_in)
        zero_in = token_in == pair.token0
        r_in, r_out = (pair.reserves[0], pair.reserves[1]) if zero_in else (pair.reserves[1], pair.reserves[0])
        out = v2_amount_out(raw_in, r_in, r_out)
        receipt = s.send(self.trader, self.router,
                         calldata("swapV2(address[],address,uint256,address)", [pair.address], token_in, raw_in, self.trader))
        logs = [l for l in receipt["logs"] if l["topics"][0] == V2_SWAP_TOPIC]
        if len(logs) != 1:
            raise ScenarioError(f"swap on {pair.address}: {len(logs)} Swap logs")
        data = bytes.fromhex(logs[0]["data"][2:])
        a0_in, a1_in, a0_out, a1_out = (int.from_bytes(data[i:i + 32], "big") for i in range(0, 128, 32))
        want = (raw_in, 0, 0, out) if zero_in else (0, raw_in, out, 0)
        if (a0_in, a1_in, a0_out, a1_out) != want:
            raise ScenarioError(f"swap on {pair.address}: logged {(a0_in, a1_in, a0_out, a1_out)}, expected {want}")
        if zero_in:
            pair.reserves = [pair.reserves[0] + raw_in, pair.reserves[1] - out]
        else:
            pair.reserves = [pair.reserves[0] - out, pair.reserves[1] + raw_in]
        token_out = pair.token1 if zero_in else pair.token0
        return Swap(receipt["transactionHash"], to_int(receipt["blockNumber"]), pair.address, token_in, token_out,
                    raw_in, out)
