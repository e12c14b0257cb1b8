"""Log-heavy history on top of a running devnet, for benchmarks.

Two ways, both appended after the devnet's own history (which stays as it is):

* ``emit_swap_logs`` — Uniswap-V2-shaped ``Swap`` logs (the V2 topic, two
  indexed addresses, 128 data bytes) from ``contracts/LogSpammer.sol``: tens of
  thousands in a few transactions. They come from no pool, so they only make
  eth_getLogs answers big.
* ``run_bulk_swaps`` — real swaps on the devnet's own pools through
  ``contracts/SwapBatcher.sol`` (several per transaction, several transactions
  per block): every one enriches like a swap of the default history.

    devnet = Devnet.start(chain_id=1)
    spam = emit_swap_logs(devnet, count=12_000)     # {"from_block", "to_block", "logs", ...}
    swaps = run_bulk_swaps(devnet, swaps=2_400)     # {"from_block", "to_block", "swaps", ...}

Or as a process (from the repository root), printing ``DEVNET_URL=...`` and one
``BULK=<json>`` line once ready, then running until SIGTERM or SIGINT:

    python -m tests.devnet.bulk --logs 12000 --swaps 2400
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import Any

from eth_abi import encode as abi_encode

from . import contracts
from .chain import RpcClient, calldata, checksum, to_int
from .scenario import V2_SWAP_TOPIC, V3_SWAP_TOPIC

__all__ = ["BulkError", "emit_swap_logs", "run_bulk_swaps"]

BLOCK_GAS_LIMIT = 30_000_000  # anvil's default
GAS_PER_SPAM_LOG = 6_000  # ~3,500 used (loop, keccak, LOG3); kept generous
GAS_PER_SWAP = 260_000  # a 4-swap transaction used ~300k; room for V3 ticks crossed
BLOCK_SECONDS = 12


class BulkError(RuntimeError):
    """The chain did not do what the bulk history asked for."""


def _deploy(devnet, name: str, sender: str) -> str:
    code = contracts.compile_helpers()[name]["bytecode"]
    tx_hash = devnet.rpc("eth_sendTransaction", [{"from": sender, "data": code, "gas": hex(5_000_000)}])
    receipt = _receipt(devnet, tx_hash)
    return checksum(receipt["contractAddress"])


def _receipt(devnet, tx_hash: str, timeout: float = 30.0) -> dict:
    deadline = time.monotonic() + timeout
    while True:
        receipt = devnet.rpc("eth_getTransactionReceipt", [tx_hash])
        if receipt is not None:
            if to_int(receipt["status"]) != 1:
                raise BulkError(f"transaction {tx_hash} reverted")
            return receipt
        if time.monotonic() > deadline:
            raise BulkError(f"no receipt for {tx_hash}")
        time.sleep(0.002)


def _latest(devnet) -> tuple[int, int]:
    block = devnet.rpc("eth_getBlockByNumber", ["latest", False])
    return to_int(block["number"]), to_int(block["timestamp"])


def _mine_block(devnet, batcher: RpcClient, txs: list[dict], timestamp: int) -> tuple[int, list[str]]:
    """Sends `txs` with automine off (one HTTP batch) and mines them into one
    block at `timestamp`. Returns the block number and the hashes, all checked
    to have succeeded inside that block."""
    hashes = batcher.batch([("eth_sendTransaction", [tx]) for tx in txs])
    devnet.rpc("evm_mine", [timestamp])
    block = devnet.rpc("eth_getBlockByNumber", ["latest", False])
    if block["transactions"] != hashes:
        raise BulkError(f"block {to_int(block['number'])} does not hold the {len(hashes)} transactions sent")
    receipts = batcher.batch([("eth_getTransactionReceipt", [h]) for h in hashes])
    for h, receipt in zip(hashes, receipts):
        if receipt is None or to_int(receipt["status"]) != 1:
            raise BulkError(f"transaction {h} failed in block {to_int(block['number'])}")
    return to_int(block["number"]), hashes


def _count_logs(devnet, from_block: int, to_block: int, topics: list[str], address=None) -> int:
    criteria: dict[str, Any] = {"fromBlock": hex(from_block), "toBlock": hex(to_block), "topics": [topics]}
    if address is not None:
        criteria["address"] = address
    return len(devnet.rpc("eth_getLogs", [criteria]))


def _with_automine_off(devnet, work):
    """work(batcher) with automine off; `batcher` sends JSON-RPC batches."""
    batcher = RpcClient(devnet.url)
    devnet.rpc("evm_setAutomine", [False])
    try:
        return work(batcher)
    finally:
        devnet.rpc("evm_setAutomine", [True])
        batcher.close()


def emit_swap_logs(
    devnet,
    count: int = 12_000,
    per_tx: int = 3_000,
    emitters: int = 4,
    txs_per_block: int = 2,
    distinct_addresses: bool = False,
) -> dict:
    """At least `count` V2-shaped Swap logs in new blocks, from `emitters`
    spammer contracts (so the logs have a few distinct addresses). With
    `distinct_addresses`, no two logs share a sender or a recipient."""
    accounts = devnet.accounts
    sender = accounts[0]
    recipients = accounts[1:8]
    spammers = [_deploy(devnet, "LogSpammer", sender) for _ in range(max(1, emitters))]
    per_tx = max(1, min(per_tx, (BLOCK_GAS_LIMIT - 500_000) // GAS_PER_SPAM_LOG))
    txs_per_block = max(1, min(txs_per_block, BLOCK_GAS_LIMIT // (per_tx * GAS_PER_SPAM_LOG + 100_000)))
    plan = []
    left, k = count, 0
    while left > 0:
        n = min(per_tx, left)
        if distinct_addresses:
            data = calldata("spamDistinct(uint256,uint256)", n, k)
        else:
            data = calldata("spam(uint256,uint256,address[])", n, k, recipients)
        plan.append({"from": sender, "to": spammers[k % len(spammers)], "data": data, "gas": hex(n * GAS_PER_SPAM_LOG + 100_000)})
        left -= n
        k += 1

    def work(batcher):
        _, timestamp = _latest(devnet)
        blocks, tx_count = [], 0
        for first in range(0, len(plan), txs_per_block):
            timestamp += BLOCK_SECONDS
            block, hashes = _mine_block(devnet, batcher, plan[first : first + txs_per_block], timestamp)
            blocks.append(block)
            tx_count += len(hashes)
        return blocks, tx_count

    blocks, tx_count = _with_automine_off(devnet, work)
    from_block, to_block = blocks[0], blocks[-1]
    found = _count_logs(devnet, from_block, to_block, [V2_SWAP_TOPIC])
    if found != count:
        raise BulkError(f"asked for {count} logs, eth_getLogs lists {found}")
    return {
        "from_block": from_block,
        "to_block": to_block,
        "logs": found,
        "emitters": spammers,
        "transactions": tx_count,
        "topic": V2_SWAP_TOPIC,
    }


def _usable_pools(record: dict) -> list[dict]:
    # The bytes32-symbol token's metadata fails by design; bulk swaps should
    # measure the common case.
    broken = {address for address, t in record["tokens"].items() if t["symbol_is_bytes32"]}
    return [p for p in record["pools"] if p["token0"] not in broken and p["token1"] not in broken]


def run_bulk_swaps(
    devnet,
    swaps: int = 2_400,
    swaps_per_tx: int = 4,
    txs_per_block: int = 12,
    divisor: int = 5_000,
    lead_pool: str | None = None,
    quiet_pools: int = 0,
    quiet_every: int = 25,
) -> dict:
    """`swaps` real Swap logs on the devnet's pools (all but the bytes32-symbol
    one), `swaps_per_tx` per transaction, `txs_per_block` transactions per block,
    from the five trader accounts in turn, outputs to seven recipients. Each swap
    trades 1/`divisor` of the pool's input-token balance; a pool's directions
    alternate so its price stays near the start. With `lead_pool` (any pool of
    the record, the bytes32-symbol one too), every transaction starts with one
    more swap on that pool, so it is the first swap of every block.

    With `quiet_pools`, that many of the pools are kept out of the rotation and
    swap once each only in every `quiet_every`-th block (in its first
    transaction, beyond `swaps`): the quiet pools of a real chain, which a
    filter of a few pools reaches in a few blocks only. Their addresses are
    returned as ``quiet_pools``."""
    record = devnet.record
    accounts = devnet.accounts
    pools = _usable_pools(record)
    if not 0 <= quiet_pools < len(pools):
        raise BulkError(f"quiet_pools must leave some of the {len(pools)} pools in the rotation")
    quiet = pools[len(pools) - quiet_pools :] if quiet_pools else []
    pools = pools[: len(pools) - quiet_pools]
    lead = next((p for p in record["pools"] if p["address"] == lead_pool), None) if lead_pool else None
    if lead_pool and lead is None:
        raise BulkError(f"{lead_pool} is no pool of the devnet")
    deployer, traders, recipients = accounts[0], accounts[1:6], accounts[1:8]
    batcher = _deploy(devnet, "SwapBatcher", deployer)

    tokens = sorted({t for p in pools + quiet + ([lead] if lead else []) for t in (p["token0"], p["token1"])})
    for token in tokens:
        decimals = record["tokens"][token]["decimals"]
        tx_hash = devnet.rpc(
            "eth_sendTransaction",
            [{"from": deployer, "to": token, "data": calldata("mint(address,uint256)", batcher, 10**15 * 10**decimals)}],
        )
        _receipt(devnet, tx_hash)

    gas = (swaps_per_tx + (1 if lead else 0) + len(quiet)) * GAS_PER_SWAP + 100_000
    txs_per_block = max(1, min(txs_per_block, BLOCK_GAS_LIMIT // gas))
    quiet_swaps = 0
    run_selector = calldata("run(address[],bool[],bool[],address[],uint256)", [], [], [], [], 0)[:10]
    uses = [0] * len(pools)
    plan = []
    for first in range(0, swaps, swaps_per_tx):
        picked, is_v3, zero_for_one = [], [], []
        if lead:
            picked.append(lead["address"])
            is_v3.append(lead["protocol"] == "uniswap_v3")
            zero_for_one.append(len(plan) % 2 == 0)
        for k in range(first, min(swaps, first + swaps_per_tx)):
            # A stride coprime with the pool count spreads each transaction
            # over different pools.
            index = (k * 7) % len(pools)
            pool = pools[index]
            picked.append(pool["address"])
            is_v3.append(pool["protocol"] == "uniswap_v3")
            zero_for_one.append(uses[index] % 2 == 0)
            uses[index] += 1
        if quiet and len(plan) % (txs_per_block * quiet_every) == 0:
            for q in quiet:
                picked.append(q["address"])
                is_v3.append(q["protocol"] == "uniswap_v3")
                zero_for_one.append(quiet_swaps % 2 == 0)
            quiet_swaps += 1
        args = abi_encode(
            ["address[]", "bool[]", "bool[]", "address[]", "uint256"], [picked, is_v3, zero_for_one, recipients, divisor]
        )
        sender = traders[len(plan) % len(traders)]
        plan.append({"from": sender, "to": batcher, "data": run_selector + args.hex(), "gas": hex(gas)})

    def work(batcher):
        _, timestamp = _latest(devnet)
        blocks = []
        for first in range(0, len(plan), txs_per_block):
            timestamp += BLOCK_SECONDS
            block, _ = _mine_block(devnet, batcher, plan[first : first + txs_per_block], timestamp)
            blocks.append(block)
        return blocks

    blocks = _with_automine_off(devnet, work)
    from_block, to_block = blocks[0], blocks[-1]
    found = _count_logs(devnet, from_block, to_block, [V2_SWAP_TOPIC, V3_SWAP_TOPIC])
    wanted = swaps + (len(plan) if lead else 0) + quiet_swaps * len(quiet)
    if found != wanted:
        raise BulkError(f"asked for {wanted} swaps, eth_getLogs lists {found}")
    return {
        "from_block": from_block,
        "to_block": to_block,
        "swaps": found,
        "transactions": len(plan),
        "blocks": len(blocks),
        "pools": [p["address"] for p in pools],
        "quiet_pools": [p["address"] for p in quiet],
        "tokens": tokens,
        "batcher": batcher,
    }


def main(argv: list[str] | None = None) -> int:
    from .devnet import Devnet, serve

    parser = argparse.ArgumentParser(prog="python -m tests.devnet.bulk", description=__doc__.split("\n\n")[0])
    parser.add_argument("--chain-id", type=int, default=1)
    parser.add_argument("--logs", type=int, default=12_000, help="V2-shaped spam logs (0: none)")
    parser.add_argument("--swaps", type=int, default=2_400, help="real swaps (0: none)")
    args = parser.parse_args(argv)

    def prepare(devnet: Devnet) -> tuple[list[str], str]:
        info: dict[str, Any] = {}
        if args.logs:
            info["spam"] = emit_swap_logs(devnet, count=args.logs)
        if args.swaps:
            info["swaps"] = run_bulk_swaps(devnet, swaps=args.swaps)
        return ["BULK=" + json.dumps(info)], "bulk devnet ready in {seconds}s"

    return serve(args.chain_id, prepare)


if __name__ == "__main__":
    sys.exit(main())
