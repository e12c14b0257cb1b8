"""Busy blocks on top of a running devnet: blocks of ``per_block`` transactions
of which only ``swaps_per_block`` swap (one real swap each, through
``contracts/SwapBatcher.sol``), the rest ERC-20 transfers, approvals and plain
transfers carrying a few KB of call data, shuffled together, so that a block
holds far more than its swaps need (as mainnet blocks do).

    devnet = Devnet.start(chain_id=1)
    busy = build_busy(devnet, blocks=4)   # {"from_block", "to_block", "swaps": [...], ...}

``busy["swaps"]`` is the record, one entry per Swap log in (block, log index)
order, taken from the receipts and blocks (never from quorvane): block, its
hash and time, log index, transaction hash, sender and recipient, pool, and the
raw amounts sold and bought. Standalone (from the repository root), printing
``DEVNET_URL=...`` and one ``BUSY=<json>`` line once ready:

    python -m tests.devnet.busy --blocks 60 --per-block 106 --swaps-per-block 19
"""

from __future__ import annotations

import argparse
import json
import random
import sys

from eth_abi import decode as abi_decode
from eth_abi import encode as abi_encode

from .bulk import BLOCK_SECONDS, GAS_PER_SWAP, BulkError, _deploy, _latest, _mine_block, _receipt, _usable_pools, _with_automine_off
from .chain import calldata, checksum, to_int
from .scenario import V2_SWAP_TOPIC, V3_SWAP_TOPIC

__all__ = ["build_busy"]


def _swap_record(log: dict, block: dict, tx: dict) -> dict:
    topic = log["topics"][0]
    data = bytes.fromhex(log["data"][2:])
    if topic == V2_SWAP_TOPIC:
        in0, in1, out0, out1 = abi_decode(["uint256"] * 4, data)
        sold, bought = (in0, out1) if in0 > 0 else (in1, out0)
    else:
        a0, a1 = abi_decode(["int256", "int256"], data[:64])
        sold, bought = (a0, -a1) if a0 > 0 else (a1, -a0)
    return {
        "block_number": to_int(block["number"]),
        "block_hash": block["hash"],
        "block_timestamp": to_int(block["timestamp"]),
        "log_index": to_int(log["logIndex"]),
        "tx_hash": tx["hash"],
        "tx_from": checksum(tx["from"]),
        "tx_to": checksum(tx["to"]) if tx.get("to") else None,
        "pool_address": checksum(log["address"]),
        "dex_protocol": "uniswap_v2" if topic == V2_SWAP_TOPIC else "uniswap_v3",
        "token_sold_amount_raw": str(sold),
        "token_bought_amount_raw": str(bought),
    }


def build_busy(
    devnet,
    blocks: int = 4,
    per_block: int = 100,
    swaps_per_block: int = 20,
    calldata_bytes: int = 3_000,
    seed: int = 7,
) -> dict:
    """`blocks` new blocks of `per_block` transactions each, `swaps_per_block`
    of them swaps on the devnet's pools (all but the bytes32-symbol one); the
    others a third each ERC-20 transfers, approvals and transfers to an account
    with `calldata_bytes` bytes of call data."""
    if not 0 < swaps_per_block <= per_block:
        raise ValueError("swaps_per_block must be between 1 and per_block")
    record = devnet.record
    accounts = devnet.accounts
    rng = random.Random(seed)
    pools = _usable_pools(record)
    deployer, traders = accounts[0], accounts[1:6]
    batcher = _deploy(devnet, "SwapBatcher", deployer)
    tkn = next(a for a, t in record["tokens"].items() if t["symbol"] == "TKN")
    tokens = sorted({t for p in pools for t in (p["token0"], p["token1"])})
    mints = [(batcher, t, 10**15 * 10 ** record["tokens"][t]["decimals"]) for t in tokens]
    mints += [(a, tkn, 10**30) for a in accounts]
    for to, token, amount in mints:
        _receipt(devnet, devnet.rpc("eth_sendTransaction", [{"from": deployer, "to": token, "data": calldata("mint(address,uint256)", to, amount)}]))

    run_selector = calldata("run(address[],bool[],bool[],address[],uint256)", [], [], [], [], 0)[:10]
    uses = [0] * len(pools)
    plan: list[list[dict]] = []
    swap_txs = 0
    for _ in range(blocks):
        txs = []
        for _ in range(swaps_per_block):
            index = (swap_txs * 7) % len(pools)
            pool = pools[index]
            args = abi_encode(
                ["address[]", "bool[]", "bool[]", "address[]", "uint256"],
                [[pool["address"]], [pool["protocol"] == "uniswap_v3"], [uses[index] % 2 == 0], accounts[1:8], 5_000],
            )
            uses[index] += 1
            txs.append({"from": traders[swap_txs % len(traders)], "to": batcher, "data": run_selector + args.hex(), "gas": hex(GAS_PER_SWAP + 100_000)})
            swap_txs += 1
        for k in range(per_block - swaps_per_block):
            sender = accounts[rng.randrange(len(accounts))]
            other = accounts[rng.randrange(len(accounts))]
            kind = k % 3
            if kind == 0:
                data = calldata("transfer(address,uint256)", other, rng.randrange(1, 10**18))
                txs.append({"from": sender, "to": tkn, "data": data, "gas": hex(90_000)})
            elif kind == 1:
                data = calldata("approve(address,uint256)", other, rng.randrange(1, 10**24))
                txs.append({"from": sender, "to": tkn, "data": data, "gas": hex(80_000)})
            else:
                data = "0x" + rng.randbytes(calldata_bytes).hex()
                txs.append({"from": sender, "to": other, "value": hex(1), "data": data, "gas": hex(21_000 + 40 * calldata_bytes + 10_000)})
        rng.shuffle(txs)
        plan.append(txs)

    def work(rpc):
        _, timestamp = _latest(devnet)
        # Nonces set here: left to the node, a batch of many senders' transactions
        # sent at once can lose some to nonce races.
        nonces = {a: to_int(devnet.rpc("eth_getTransactionCount", [a, "latest"])) for a in accounts}
        mined = []
        for txs in plan:
            for tx in txs:
                tx["nonce"] = hex(nonces[tx["from"]])
                nonces[tx["from"]] += 1
            timestamp += BLOCK_SECONDS
            mined.append(_mine_block(devnet, rpc, txs, timestamp)[0])
        return mined

    mined = _with_automine_off(devnet, work)
    from_block, to_block = mined[0], mined[-1]
    logs = devnet.rpc("eth_getLogs", [{"fromBlock": hex(from_block), "toBlock": hex(to_block), "topics": [[V2_SWAP_TOPIC, V3_SWAP_TOPIC]]}])
    if len(logs) != swap_txs:
        raise BulkError(f"asked for {swap_txs} swaps, eth_getLogs lists {len(logs)}")
    full = {b: devnet.rpc("eth_getBlockByNumber", [hex(b), True]) for b in mined}
    swaps = []
    for log in logs:
        block = full[to_int(log["blockNumber"])]
        tx = block["transactions"][to_int(log["transactionIndex"])]
        if tx["hash"] != log["transactionHash"] or block["hash"] != log["blockHash"]:
            raise BulkError(f"log {log['logIndex']} of block {block['number']} does not match its block")
        swaps.append(_swap_record(log, block, tx))
    swaps.sort(key=lambda s: (s["block_number"], s["log_index"]))
    return {
        "from_block": from_block,
        "to_block": to_block,
        "blocks": len(mined),
        "transactions": sum(len(full[b]["transactions"]) for b in mined),
        "swaps": swaps,
        "pools": [p["address"] for p in pools],
    }


def main(argv: list[str] | None = None) -> int:
    from .devnet import serve

    parser = argparse.ArgumentParser(prog="python -m tests.devnet.busy", description=__doc__.split("\n\n")[0])
    parser.add_argument("--chain-id", type=int, default=1)
    parser.add_argument("--blocks", type=int, default=60)
    parser.add_argument("--per-block", type=int, default=106)
    parser.add_argument("--swaps-per-block", type=int, default=19)
    parser.add_argument("--calldata-bytes", type=int, default=3_000)
    args = parser.parse_args(argv)

    def prepare(devnet):
        busy = build_busy(devnet, args.blocks, args.per_block, args.swaps_per_block, args.calldata_bytes)
        return ["BUSY=" + json.dumps(busy)], "busy devnet ready in {seconds}s"

    return serve(args.chain_id, prepare)


if __name__ == "__main__":
    sys.exit(main())
