"""quorvane.dask and `quorvane export --workers` on a local Dask cluster of
worker processes against the test chain: every swap exactly once in its
partition, also when a worker dies mid-run, when a partition keeps failing,
and with a request cap shared by the workers."""

import os
import signal
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from cli_support import assert_consistent, manifest, run_cli, stderr_lines
from test_cli_export import BULK_SCHEMA, assert_every_swap_once_in_its_partition, export_range
from bulk_rows import BULK_COLUMNS, assert_bulk_row


from quorvane import bulk

distributed = pytest.importorskip("distributed")
qdask = pytest.importorskip("quorvane.dask")
pytest.importorskip("aiohttp")
from quorvane._dataset import masking, pacer  # noqa: E402

# Small partitions fetched in one-block chunks: several partitions per worker
# from the short devnet history.
PARTITION_BLOCKS = 5
SMALL = {"partition_blocks": PARTITION_BLOCKS, "initial_blocks": 1}


@pytest.fixture(scope="module")
def client():
    """One cluster of two worker processes for the module: starting one costs seconds."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as c:
        yield c


def rows_of(frame):
    table = pa.Table.from_pandas(frame, preserve_index=False)
    return table, table.to_pylist()


def assert_exact(frames, spans, record):
    """Partition i holds exactly the recorded swaps of spans[i], in (block, log
    index) order, with the recorded values and the bulk columns' Arrow types."""
    assert len(frames) == len(spans)
    seen = []
    for frame, (first, last) in zip(frames, spans):
        table, rows = rows_of(frame)
        assert [(f.name, f.type) for f in table.schema] == [(f.name, f.type) for f in qdask.SWAP_SCHEMA]
        want = [s for s in record["swaps"] if first <= s["block_number"] <= last]
        assert [(r["block_number"], r["log_index"]) for r in rows] == [
            (s["block_number"], s["log_index"]) for s in want
        ], f"partition {first}..{last}"
        for row, expected in zip(rows, want):
            assert_bulk_row(row, expected, record)
        seen += [(r["tx_hash"], r["log_index"]) for r in rows]
    assert len(seen) == len(set(seen)) == len(record["swaps"]), "every swap exactly once"


def test_read_swaps_holds_every_swap_once_in_its_partition(client, devnet, devnet_record):
    first, last = export_range(devnet_record)
    ddf = qdask.read_swaps([devnet.url], first, last, **SMALL)
    spans = qdask.partitions(first, last, PARTITION_BLOCKS)
    assert ddf.npartitions == len(spans) > 4
    assert list(ddf.columns) == BULK_COLUMNS
    assert qdask.SWAP_SCHEMA.equals(BULK_SCHEMA, check_metadata=True)

    frames = client.gather(client.compute(ddf.to_delayed()))
    assert_exact(frames, spans, devnet_record)

    # What users do with it runs on the cluster like any other frame.
    per_pool = ddf.groupby("pool_address").size().compute().to_dict()
    expected = {}
    for s in devnet_record["swaps"]:
        expected[s["pool_address"]] = expected.get(s["pool_address"], 0) + 1
    assert per_pool == expected


@pytest.mark.parametrize("timestamps, usd", [(False, True), (True, False)])
def test_enrichment_options_mean_what_they_mean_in_bulk(client, devnet, devnet_record, timestamps, usd):
    # One on, one off: a mix-up of the two would show.
    first, last = export_range(devnet_record)
    options = {"enrich_timestamps": timestamps, "enrich_usd": usd}
    ddf = qdask.read_swaps(devnet.url, first, last, **options, **SMALL)
    rows = [row for frame in client.gather(client.compute(ddf.to_delayed())) for row in rows_of(frame)[1]]
    alone = bulk.read_swaps(devnet.url, first, last, **options).to_pylist()
    assert [(r["block_number"], r["log_index"]) for r in rows] == [(r["block_number"], r["log_index"]) for r in alone]
    assert len(rows) == len(devnet_record["swaps"])
    for column, wanted in (("block_timestamp", timestamps), ("value_usd", usd), ("value_usd_method", usd)):
        filled = [r[column] is not None for r in rows]
        assert filled == [r[column] is not None for r in alone], column
        assert any(filled) if wanted else not any(filled), column


def test_a_worker_killed_mid_run_leaves_the_result_complete_and_exact(client, devnet_record, make_proxy):
    proxy = make_proxy()
    # Slow log answers keep each partition on its worker long enough to be killed there.
    proxy.set_rule("eth_getLogs", latency_ms=400)
    first, last = export_range(devnet_record)
    ddf = qdask.read_swaps(proxy.url, first, last, max_concurrency=2, **SMALL)
    futures = client.compute(ddf.to_delayed())

    deadline = time.monotonic() + 120
    victim = None
    while victim is None:
        assert time.monotonic() < deadline, "no worker was ever busy"
        done = sum(f.done() for f in futures)
        busy = [address for address, keys in client.processing().items() if keys]
        if done >= 1 and busy:
            victim = busy[0]
        else:
            time.sleep(0.05)
    assert done < len(futures), "the run ended before a worker could be killed"
    os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)

    frames = client.gather(futures)
    assert_exact(frames, qdask.partitions(first, last, PARTITION_BLOCKS), devnet_record)
    assert victim not in client.nthreads(), "the killed worker really went"


def test_a_failing_partition_is_retried_then_reported_by_its_range(client, devnet, devnet_record, make_proxy):
    first = devnet_record["from_block"] - devnet_record["from_block"] % PARTITION_BLOCKS + PARTITION_BLOCKS
    last = first + 2 * PARTITION_BLOCKS - 1
    bad = (first + PARTITION_BLOCKS, last)
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", match={"fromBlock": bad[0]},
                   jsonrpc_error={"code": -32701, "message": "Please specify an address in your request"})
    ddf = qdask.read_swaps(proxy.url, first, last, **SMALL)
    good, failing = client.compute(ddf.to_delayed(), retries=1)

    assert_exact([good.result()], [(first, bad[0] - 1)],
                 {**devnet_record, "swaps": [s for s in devnet_record["swaps"] if first <= s["block_number"] < bad[0]]})
    with pytest.raises(qdask.PartitionFailed) as failed:
        failing.result()
    assert (failed.value.first, failed.value.last) == bad
    assert str(failed.value).startswith(f"blocks {bad[0]}..{bad[1]}: ")
    assert "32701" in failed.value.reason and proxy.url in failed.value.reason


def test_a_request_cap_holds_for_the_whole_cluster(client, devnet_record, make_proxy):
    client.wait_for_workers(2)  # each paces at its share of the cap: half of it
    proxy = make_proxy()
    cap = 25.0
    first, last = export_range(devnet_record)
    ddf = qdask.read_swaps(proxy.url, first, last, max_requests_per_second=cap, **SMALL)
    proxy.reset_counters()  # the chain check at construction goes before any pacing starts
    started = time.monotonic()
    frames = client.gather(client.compute(ddf.to_delayed()))
    took = time.monotonic() - started
    assert_exact(frames, qdask.partitions(first, last, PARTITION_BLOCKS), devnet_record)

    calls = sum(proxy.counters()["methods"].values())
    # Each worker spaces its calls at half the cap; its first one goes at once.
    assert calls <= cap * took + 2, f"{calls} calls in {took:.1f} s"
    assert calls > 3 * cap, "enough calls that an uncapped or per-worker cap would show"


def test_export_on_a_cluster_writes_the_same_dataset_and_resumes_failed_ranges(
    client, devnet, devnet_record, make_proxy, tmp_path
):
    first, last = export_range(devnet_record)
    bad = next((lo, hi) for lo, hi in qdask.partitions(first, last, PARTITION_BLOCKS)[1:]
               if any(lo <= s["block_number"] <= hi for s in devnet_record["swaps"]))
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", match={"fromBlock": bad[0]},
                   jsonrpc_error={"code": -32701, "message": "Please specify an address in your request"})
    span = ["--from-block", first, "--to-block", last, "--partition-blocks", PARTITION_BLOCKS, "--chunk-blocks", 1]
    alone, spread = tmp_path / "alone", tmp_path / "spread"
    done = run_cli("export", "--rpc", devnet.url, *span, "--out", alone, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    one = manifest(alone)

    # A local cluster of two workers; one partition keeps failing through its retries.
    failed = run_cli("export", "--rpc", proxy.url, *span, "--out", spread, "--workers", 2, "--retries", 1,
                     cwd=tmp_path)
    assert failed.returncode == 1, failed.stderr
    assert "Traceback" not in failed.stderr
    lines = stderr_lines(failed.stderr)
    assert lines[-1] == "quorvane: error: 1 partition(s) failed; run the same command again to retry them"
    assert any(line.startswith(f"quorvane: failed: blocks {bad[0]}..{bad[1]}: ") for line in lines), lines
    listed = assert_consistent(spread)
    assert [(f["from_block"], f["to_block"]) for f in listed["failed"]] == [bad]
    assert "32701" in listed["failed"][0]["error"]
    assert len(listed["partitions"]) == len(one["partitions"]) - 1
    stamps = {p.name: p.stat().st_mtime_ns for p in spread.iterdir() if p.name != "_manifest.json"}

    # The same command on an existing cluster fetches only the failed range.
    again = run_cli("export", "--rpc", devnet.url, *span, "--out", spread, "--scheduler", client.scheduler.address,
                    cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert f"{len(one['partitions']) - 1} partition(s) already there, 0 failed" in again.stderr
    assert all((spread / name).stat().st_mtime_ns == stamp for name, stamp in stamps.items()), "none written twice"

    assert_every_swap_once_in_its_partition(spread, "parquet", devnet_record, first, last)
    two = manifest(spread)
    assert (two["dataset"], two["partitions"], two["failed"]) == (one["dataset"], one["partitions"], [])
    for part in one["partitions"]:
        assert pq.read_table(spread / part["file"]).equals(pq.read_table(alone / part["file"])), part["file"]


def test_an_unreachable_scheduler_is_one_line(devnet, devnet_record, tmp_path):
    first = devnet_record["from_block"]
    done = run_cli("export", "--rpc", devnet.url, "--from-block", first, "--to-block", first, "--out",
                   tmp_path / "ds", "--scheduler", "tcp://127.0.0.1:9", cwd=tmp_path)
    assert done.returncode == 1
    assert stderr_lines(done.stderr)[-1].startswith(
        "quorvane: error: cannot reach the Dask scheduler at tcp://127.0.0.1:9: "
    ), done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("call, message", [
    (lambda: qdask.read_swaps([], 1, 2), "rpc_urls must name at least one endpoint"),
    (lambda: qdask.read_swaps("http://x", 5, 4), "from_block 5 is after to_block 4"),
    (lambda: qdask.read_swaps("http://x", -1, 4), "from_block must be a block number, not -1"),
    (lambda: qdask.read_swaps("http://x", 1, 4, protocols="sushiswap"), "unknown protocol 'sushiswap'"),
    (lambda: qdask.read_swaps("http://x", 1, 4, protocols=[]), "protocols must name at least one of"),
    (lambda: qdask.read_swaps("http://x", 1, 4, pools=["0x12"]), "pool '0x12' is not an address"),
    (lambda: qdask.read_swaps("http://x", 1, 4, partition_blocks=0), "partition_blocks must be a whole number"),
    (lambda: qdask.read_swaps("http://x", 1, 4, max_requests_per_second=0), "must be above 0, not 0"),
    (lambda: qdask.read_swaps("http://x", 1, 4, max_concurrency=0), "max_concurrency must be a whole number"),
    (lambda: qdask.read_swaps("http://x", 1, 4, request_timeout=-1), "request_timeout must be a number of seconds"),
    (lambda: qdask.read_swaps("http://x", 1, 4, routers=["0x1"]), "router '0x1' is not an address"),
], ids=["no-endpoint", "reversed", "negative", "protocol", "no-protocol", "pool", "partition", "rate", "bulk-count",
        "bulk-timeout", "bulk-router"])
def test_read_swaps_refuses_bad_arguments_before_any_work(call, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        call()


# chunk_size is no bulk option; timestamps and usd are the names enrich_timestamps
# and enrich_usd once had here, and must not be taken for something else.
@pytest.mark.parametrize("name", ["chunk_size", "timestamps", "usd"])
def test_read_swaps_refuses_options_the_bulk_path_does_not_have(name):
    with pytest.raises(TypeError, match=f"unexpected keyword argument '{name}'"):
        qdask.read_swaps("http://x", 1, 4, **{name: False})


def test_relay_urls_in_messages_become_the_endpoints_again():
    upstreams = tuple(f"https://node{i}.example/key{i}" for i in range(11))
    relay_urls = tuple(f"http://127.0.0.1:4000/s3cr3t/{i}" for i in range(11))
    # The extension names the relay's URLs masked; other texts may have them as they are.
    text = (f"All racing providers failed: http://127.0.0.1:4000/s3cr3t/10 timed out, "
            f"{masking.mask_url(relay_urls[1])} 429")
    assert masking.mask_in_text(text, upstreams, zip(relay_urls, upstreams)) == (
        f"All racing providers failed: {masking.mask_url(upstreams[10])} timed out, "
        f"{masking.mask_url(upstreams[1])} 429"
    )
    assert masking.mask_url(upstreams[10]).startswith("https://node10.example/<masked-")


@pytest.mark.parametrize("body, calls", [
    (b'{"jsonrpc":"2.0","id":1,"method":"eth_chainId"}', 1),
    (b'[{"id":1},{"id":2},{"id":3}]', 3),
    (b"[]", 1),
    (b"not json", 1),
])
def test_a_batch_array_is_paced_as_its_calls(body, calls):
    assert pacer.call_count(body) == calls
