"""quorvane.bulk following the head: the backfill, then each new block's swaps
once, and a reorganisation reported before the new chain's rows. On a devnet of
its own, since the tests mine and revert blocks."""

import asyncio

import pytest

from quorvane import bulk
from tests.devnet.bulk import V2_SWAP_TOPIC, V3_SWAP_TOPIC, run_bulk_swaps
from tests.devnet.devnet import Devnet
from tests.devnet.fault_proxy import FaultProxy
from tests.devnet.miner import Miner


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
        self.checkpoint = None

    async def until(self, done, timeout=60.0):
        async def read():
            while not done(self):
                item = await self.stream.__anext__()
                if isinstance(item, bulk.Reorg):
                    self.reorgs.append(item)
                    self.rows = [r for r in self.rows if r["block_number"] < item.first_block]
                elif isinstance(item, bulk.Checkpoint):
                    self.checkpoint = item.block
                else:
                    self.rows.extend(item.to_pylist())

        await asyncio.wait_for(read(), timeout)

    def keys(self):
        return sorted((r["tx_hash"], r["log_index"]) for r in self.rows)


def test_follows_new_blocks_and_reports_a_reorganisation(chain):
    record = chain.record
    first = record["from_block"]

    async def run():
        follower = Follower(bulk.stream_swaps([chain.url], first, None, follow=True, poll_interval=0.1,
                                              checkpoints=True))  # fmt: skip
        try:
            # The backfill: every swap up to the head.
            await follower.until(lambda f: len(f.rows) >= len(record["swaps"]))
            base = int(chain.rpc("eth_blockNumber"), 16)
            assert follower.keys() == swaps_on_chain(chain, first, base)

            # New blocks come as they are mined.
            snapshot = chain.rpc("evm_snapshot")
            old = run_bulk_swaps(chain, swaps=8, swaps_per_tx=4, txs_per_block=1)
            await follower.until(lambda f: f.checkpoint is not None and f.checkpoint >= old["to_block"])
            assert follower.keys() == swaps_on_chain(chain, first, old["to_block"])
            replaced = {int(chain.rpc("eth_getBlockByNumber", [hex(n), False])["number"], 16):
                        chain.rpc("eth_getBlockByNumber", [hex(n), False])["hash"]
                        for n in range(base + 1, old["to_block"] + 1)}  # fmt: skip

            # The chain goes back and grows another way: a Reorg, then the new rows.
            chain.rpc("evm_revert", [snapshot])
            chain.rpc("evm_mine")  # an empty block first: every block after it differs from before
            new = run_bulk_swaps(chain, swaps=12, swaps_per_tx=4, txs_per_block=1)
            await follower.until(lambda f: f.reorgs and f.checkpoint >= new["to_block"])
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


def canonical_hashes(net, first, last):
    return {n: net.rpc("eth_getBlockByNumber", [hex(n), False])["hash"] for n in range(first, last + 1)}


@pytest.mark.parametrize("heads", ["http", "websocket"])
@pytest.mark.parametrize("confirmations", [0, 2])
def test_a_follower_applying_each_reorg_ends_with_the_chain_s_swaps(chain, confirmations, heads):
    """Swap blocks every few hundred milliseconds, the last 1-5 of them replaced
    at random times: what a consumer keeps equals the chain's final swaps. New
    heads found by polling, or pushed over WebSocket (the poll then too slow to
    keep up on its own)."""
    first = chain.record["from_block"]
    urls = [chain.url] if heads == "http" else [chain.url, chain.url.replace("http://", "ws://")]
    interval = 0.1 if heads == "http" else 30.0

    async def run():
        miner = Miner(chain, seed=20 + confirmations)
        stream = bulk.stream_swaps(urls, first, None, follow=True, poll_interval=interval,
                                   confirmations=confirmations, checkpoints=True)  # fmt: skip
        follower = Follower(stream)
        try:
            miner.start()
            await follower.until(lambda f: miner.rounds >= 12 or not miner.is_alive(), timeout=180)
            miner.stop()
            target = miner.head() - confirmations
            # A checkpoint comes after the rows of its blocks (the run's counters may run ahead of the reader).
            await follower.until(lambda f: f.checkpoint is not None and f.checkpoint >= target, timeout=60)
            delivered = follower.checkpoint
            on_chain = swaps_on_chain(chain, first, delivered)
            if follower.keys() != on_chain:
                kept = {(r["tx_hash"], r["log_index"]): r["block_number"] for r in follower.rows}
                differ = sorted({kept[k] for k in set(kept) - set(on_chain)} | {
                    int(chain.rpc("eth_getTransactionReceipt", [k[0]])["blockNumber"], 16) for k in set(on_chain) - set(kept)})
                raise AssertionError(f"blocks {differ} differ; reorgs {[(r.first_block, len(r.replaced)) for r in follower.reorgs]}, "
                                     f"rollbacks {miner.reorgs}, delivered to {delivered}; ours "
                                     f"{[(r['block_number'], r['block_hash'][:10], r['log_index']) for r in follower.rows if r['block_number'] in differ]}, "
                                     f"chain {[(n, chain.rpc('eth_getBlockByNumber', [hex(n), False])['hash'][:10]) for n in differ]}")
            hashes = canonical_hashes(chain, first, delivered)
            assert all(r["block_hash"] == hashes[r["block_number"]] for r in follower.rows)
            if miner.reorgs:
                assert follower.reorgs, "replaced blocks that were delivered are reported"
            if heads == "websocket":
                assert stream.stats()["heads_pushed"] > 0
            assert len({(r["tx_hash"], r["log_index"]) for r in follower.rows}) == len(follower.rows)
        finally:
            if miner.is_alive():
                miner.stop()
            await stream.close()

    asyncio.run(run())


def test_a_reorganisation_deeper_than_what_is_kept_is_an_error(chain):
    first = chain.record["from_block"]

    async def run():
        stream = bulk.stream_swaps([chain.url], first, None, follow=True, poll_interval=0.1, keep_blocks=2,
                                   checkpoints=True)  # fmt: skip
        follower = Follower(stream)
        try:
            await follower.until(lambda f: f.stream.stats()["delivered_to"] >= chain_head(chain))
            miner = Miner(chain, seed=7, reorg_chance=0)
            for _ in range(3):
                miner.step()
            await follower.until(lambda f: f.stream.stats()["delivered_to"] >= chain_head(chain))
            depth = chain_head(chain) - miner.floor
            miner.rollback(depth)
            miner.step()
            with pytest.raises(RuntimeError, match="changed below the 2 blocks kept to notice reorganisations"):
                await follower.until(lambda f: False, timeout=30)
        finally:
            await stream.close()

    asyncio.run(run())


def chain_head(net):
    return int(net.rpc("eth_blockNumber", []), 16)


def test_finalized_stays_at_the_node_s_finalized_block(chain, make_proxy):
    first = chain.record["from_block"]
    finalized = int(chain.rpc("eth_getBlockByNumber", ["finalized", False])["number"], 16)
    table = bulk.read_swaps([chain.url], 0, None, confirmations="finalized")
    assert table.num_rows == len(swaps_on_chain(chain, 0, finalized))
    assert table.num_rows == 0 or max(table["block_number"].to_pylist()) <= finalized

    proxy = make_proxy()
    proxy.set_rule("eth_getBlockByNumber", match={"0": "finalized"},
                   jsonrpc_error={"code": -32602, "message": "invalid block tag"})  # fmt: skip
    with pytest.raises(ValueError, match='confirmations="finalized" needs endpoints that report a finalized block'):
        bulk.stream_swaps([proxy.url], first, None, confirmations="finalized")
    with pytest.raises(ValueError, match='confirmations must be a number of blocks or "finalized"'):
        bulk.stream_swaps([chain.url], first, None, confirmations="safe")


def test_checkpoints_follow_the_rows_they_vouch_for(chain):
    first = chain.record["from_block"]
    last = first + 15

    async def run():
        stream = bulk.stream_swaps([chain.url], first, last, checkpoints=True, initial_blocks=3, target_logs=4)
        highest, marks = first - 1, []
        async for item in stream:
            if isinstance(item, bulk.Checkpoint):
                assert item.block >= highest, "a checkpoint comes after the rows of its blocks"
                marks.append(item.block)
            else:
                assert min(item["block_number"].to_pylist()) > (marks[-1] if marks else first - 1)
                highest = max(item["block_number"].to_pylist())
        assert marks == sorted(marks) and len(marks) > 1 and marks[-1] == last

    asyncio.run(run())
    # read_swaps keeps rows only.
    table = bulk.read_swaps([chain.url], first, last, checkpoints=True)
    assert table.num_rows == len(swaps_on_chain(chain, first, last))


def scrape(port):
    import urllib.request

    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            values[name] = float(value)
    return values


def test_metrics_show_lag_and_reorganisations_moving(chain):
    from quorvane import metrics

    first = chain.record["from_block"]

    async def run(proxy):
        stream = bulk.stream_swaps([proxy.url], first, None, follow=True, poll_interval=0.1, checkpoints=True)
        server = metrics.serve(stream, 0)
        follower = Follower(stream)
        try:
            port = server.server_port
            await follower.until(lambda f: f.stream.stats()["delivered_to"] >= chain_head(chain))
            before = scrape(port)
            endpoint = next(k for k in before if k.startswith("quorvane_endpoint_requests_total{"))
            assert before[endpoint] > 0
            assert before["quorvane_head_lag_blocks"] == 0
            assert before["quorvane_head_block"] == chain_head(chain)
            miner = Miner(chain, seed=3, reorg_chance=0)
            miner.step()
            await follower.until(lambda f: f.stream.stats()["delivered_to"] >= chain_head(chain))
            miner.rollback(2)
            miner.step()
            await follower.until(lambda f: f.reorgs and f.stream.stats()["delivered_to"] >= chain_head(chain))
            after = scrape(port)
            assert after["quorvane_reorgs_total"] == before["quorvane_reorgs_total"] + 1
            assert after["quorvane_reorg_blocks_total"] >= 2
            assert after["quorvane_delivered_block"] > before["quorvane_delivered_block"]
            assert after[endpoint] > before[endpoint]

            # Log reads held back: the head moves on, the stream falls behind, and says so.
            proxy.set_rule("eth_getLogs", latency_ms=1500)
            miner.step()
            await asyncio.sleep(1.0)
            behind = scrape(port)
            assert behind["quorvane_head_lag_blocks"] > 0 and behind["quorvane_head_lag_seconds"] > 0
            proxy.clear_rules()
            await follower.until(lambda f: f.checkpoint >= chain_head(chain), timeout=30)
            for _ in range(50):  # the run marks itself caught up just after its last rows
                caught_up = scrape(port)
                if caught_up["quorvane_head_lag_seconds"] == 0:
                    break
                await asyncio.sleep(0.1)
            assert caught_up["quorvane_head_lag_blocks"] == 0 and caught_up["quorvane_head_lag_seconds"] == 0
        finally:
            server.shutdown()
            await stream.close()

    with FaultProxy.start_in_thread(chain.url) as proxy:
        asyncio.run(run(proxy))


def test_websocket_endpoints_announce_heads_only(chain):
    first = chain.record["from_block"]
    ws = chain.url.replace("http://", "ws://")
    with pytest.raises(ValueError, match="only announce new heads, when following the head"):
        bulk.stream_swaps([chain.url, ws], first, None)
    with pytest.raises(ValueError, match="give an http\\(s\\) endpoint to read from too"):
        bulk.stream_swaps([ws], first, None, follow=True)

    async def run():
        # A subscription that never comes up: the head is polled as before.
        stream = bulk.stream_swaps([chain.url, "ws://127.0.0.1:9"], first, None, follow=True, poll_interval=0.1,
                                   checkpoints=True)  # fmt: skip
        follower = Follower(stream)
        try:
            await follower.until(lambda f: f.checkpoint is not None and f.checkpoint >= chain_head(chain))
            Miner(chain, seed=5, reorg_chance=0).step()
            await follower.until(lambda f: f.checkpoint >= chain_head(chain), timeout=30)
            assert stream.stats()["heads_pushed"] == 0
            assert follower.keys() == swaps_on_chain(chain, first, chain_head(chain))
        finally:
            await stream.close()

    asyncio.run(run())
