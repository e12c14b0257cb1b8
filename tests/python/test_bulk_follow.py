"""quorvane.bulk following the head: the backfill, then each new block's swaps
once, and a reorganisation reported before the new chain's rows. On a devnet of
its own, since the tests mine and revert blocks."""

import asyncio

import pytest

from quorvane import bulk
from tests.devnet.bulk import V2_SWAP_TOPIC, V3_SWAP_TOPIC, run_bulk_swaps
from tests.devnet.devnet import Devnet


@pytest.fixture(scope="module")
def chain():
    net = Devnet.start(chain_id=1)
    yield net
    net.stop()


def swaps_on_chain(net, first, last):
    """(tx_hash, log_index) of every Swap log the chain holds now in first..last."""
    logs = net.rpc("eth_getLogs", [{"fromBlock": hex(first), "toBlock": hex(last),
                                    "topics": [[V2_SWAP_TOPIC, V3_SWAP_TOPIC]]}])  # fmt: skip
    return sorted((log["transactionHash"], int(log["logIndex"], 16)) for log in logs)


class Follower:
    """Reads a following stream, keeping the rows a consumer keeps: a Reorg drops
    those of the blocks it names."""

    def __init__(self, stream):
        self.stream = stream
        self.rows = []
        self.reorgs = []

    async def until(self, done, timeout=60.0):
        async def read():
            while not done(self):
                item = await self.stream.__anext__()
                if isinstance(item, bulk.Reorg):
                    self.reorgs.append(item)
                    self.rows = [r for r in self.rows if r["block_number"] < item.first_block]
                else:
                    self.rows.extend(item.to_pylist())

        await asyncio.wait_for(read(), timeout)

    def keys(self):
        return sorted((r["tx_hash"], r["log_index"]) for r in self.rows)


def test_follows_new_blocks_and_reports_a_reorganisation(chain):
    record = chain.record
    first = record["from_block"]

    async def run():
        follower = Follower(bulk.stream_swaps([chain.url], first, None, follow=True, poll_interval=0.1))
        try:
            # The backfill: every swap up to the head.
            await follower.until(lambda f: len(f.rows) >= len(record["swaps"]))
            base = int(chain.rpc("eth_blockNumber"), 16)
            assert follower.keys() == swaps_on_chain(chain, first, base)

            # New blocks come as they are mined.
            snapshot = chain.rpc("evm_snapshot")
            old = run_bulk_swaps(chain, swaps=8, swaps_per_tx=4, txs_per_block=1)
            await follower.until(lambda f: f.stream.stats()["delivered_to"] >= old["to_block"])
            assert follower.keys() == swaps_on_chain(chain, first, old["to_block"])
            replaced = {int(chain.rpc("eth_getBlockByNumber", [hex(n), False])["number"], 16):
                        chain.rpc("eth_getBlockByNumber", [hex(n), False])["hash"]
                        for n in range(base + 1, old["to_block"] + 1)}  # fmt: skip

            # The chain goes back and grows another way: a Reorg, then the new rows.
            chain.rpc("evm_revert", [snapshot])
            chain.rpc("evm_mine")  # an empty block first: every block after it differs from before
            new = run_bulk_swaps(chain, swaps=12, swaps_per_tx=4, txs_per_block=1)
            await follower.until(
                lambda f: f.reorgs and f.stream.stats()["delivered_to"] >= new["to_block"]
            )
            assert follower.keys() == swaps_on_chain(chain, first, new["to_block"]), "every swap of the new chain once"
            reorg = follower.reorgs[0]
            assert reorg.first_block == base + 1
            assert [n for n, _ in reorg.replaced] == list(range(reorg.first_block, old["to_block"] + 1))
            assert all(replaced[n] == h for n, h in reorg.replaced), "the hashes delivered before"
            assert follower.stream.stats()["reorgs"] == len(follower.reorgs)
            assert {r["block_hash"] for r in follower.rows if r["block_number"] >= reorg.first_block} <= {
                chain.rpc("eth_getBlockByNumber", [hex(n), False])["hash"] for n in range(reorg.first_block, new["to_block"] + 1)
            }
        finally:
            await follower.stream.close()

    asyncio.run(run())


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"to_block": 10}, "to_block must be None when following the head"),
        ({"poll_interval": 0}, "poll_interval must be a positive number"),
        ({"keep_blocks": 0}, "keep_blocks must be at least 1"),
    ],
)
def test_following_refuses_what_cannot_follow(chain, kwargs, message):
    args = {"to_block": None, **kwargs}
    with pytest.raises(ValueError, match=message):
        bulk.stream_swaps([chain.url], chain.record["from_block"], follow=True, **args)
    with pytest.raises(ValueError, match="follow the head with stream_swaps"):
        bulk.read_swaps([chain.url], chain.record["from_block"], None, follow=True)
