"""Batch and individual streams end to end on the test chain, compared with the
values the chain fixture recorded from what it sent."""

import asyncio
import math
import textwrap

import pyarrow as pa
import pytest

import quorvane

V2_TOPIC = "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822"
V3_TOPIC = "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67"
BOTH = ["uniswap_v2", "uniswap_v3"]

COLUMNS = [
    "block_number", "block_timestamp", "tx_hash", "log_index", "dex_protocol", "pool_address", "taker",
    "recipient", "token0_address", "token1_address", "token0_symbol", "token1_symbol", "token0_decimals",
    "token1_decimals", "token_bought_address", "token_sold_address", "token_bought_symbol", "token_sold_symbol",
    "token_bought_amount_raw", "token_sold_amount_raw", "token_bought_amount", "token_sold_amount", "tx_from",
    "tx_to", "gas_used", "price_weth_per_token", "value_usd", "value_usd_method",
]
def key(row):
    return (row["tx_hash"], row["log_index"])


def expected_by_key(record):
    return {(s["tx_hash"], s["log_index"]): s for s in record["swaps"]}


def assert_row(row, expected, columns):
    for column in columns:
        got, want = row[column], expected.get(column)
        if isinstance(want, float) and got is not None:
            assert math.isclose(got, want, rel_tol=1e-12), (column, row["tx_hash"], got, want)
        else:
            assert got == want, (column, row["tx_hash"], got, want)


async def rows_and_errors(stream):
    """Every row of a stream, and the text of every error item it sent."""
    rows, errors = [], []
    while True:
        try:
            batch = await stream.recv()
        except RuntimeError as error:
            errors.append(str(error))
            continue
        if batch is None:
            return rows, errors
        rows.extend(batch.to_pylist())


async def collect_batches(stream):
    batches = []
    async for batch in stream:
        assert isinstance(batch, pa.RecordBatch)
        batch.validate(full=True)
        assert batch.schema.names == COLUMNS
        batches.append(batch)
    return batches


@pytest.mark.parametrize("batch_size", [None, 5])
async def test_batch_stream_delivers_every_swap_once_with_its_values(devnet, devnet_record, batch_size):
    client = quorvane.Client([devnet.url])
    stream = client.stream_swaps(
        BOTH, devnet_record["from_block"], devnet_record["to_block"], batch_size=batch_size,
        enrich_timestamps=True, enrich_usd=True, batches=True,
    )
    assert isinstance(stream, quorvane.QuorvaneArrowStream)
    batches = await collect_batches(stream)
    rows = []
    for batch in batches:
        batch_rows = batch.to_pylist()
        order = [(r["block_number"], r["log_index"]) for r in batch_rows]
        assert order == sorted(order), "rows of a batch are in (block, log index) order"
        rows.extend(batch_rows)
    expected = expected_by_key(devnet_record)
    assert sorted(map(key, rows)) == sorted(expected), "every swap exactly once"
    for row in rows:
        want = expected[key(row)]
        # Swaps of the pool whose token answers a bytes32 symbol too: that side has
        # no symbol or decimals, yet the swap keeps its direction, the other side's
        # decimal amount and a stable side's USD value.
        assert_row(row, want, COLUMNS)
    stats = await stream.get_stats()
    assert list(stats) == [
        "events_extracted", "events_enriched", "batches_emitted", "rows_emitted", "enrichment_errors",
        "pipeline_seen_events", "pipeline_buffer_size", "pipeline_highest_block",
    ]
    assert stats["rows_emitted"] == len(rows) == stats["events_extracted"] == stats["pipeline_seen_events"]
    assert stats["batches_emitted"] == len(batches)
    assert stats["enrichment_errors"] == 0
    assert stats["pipeline_buffer_size"] == 0
    assert stats["pipeline_highest_block"] == devnet_record["to_block"]
    assert await stream.recv() is None and await stream.recv() is None, "an ended stream stays ended"
    assert client.get_stats()["rows_emitted"] == 0, "the client's own service runs no stream"


async def test_swap_stream_hands_out_pyswaps(devnet, devnet_record):
    client = quorvane.Client([devnet.url])
    first = devnet_record["from_block"]
    stream = client.stream_swaps("uniswap_v2", first, first + 2)
    assert isinstance(stream, quorvane.QuorvaneSwapStream)
    expected = expected_by_key(devnet_record)
    seen = []
    async for swap in stream:
        assert isinstance(swap, quorvane.PySwap)
        want = expected[(swap.tx_hash(), swap.log_index())]
        assert swap.block_number() == want["block_number"]
        assert swap.dex_protocol() == "uniswap_v2"
        assert swap.pool_address() == want["pool_address"]
        assert swap.tx_from() == want["tx_from"]
        assert swap.token_sold_symbol() == want["token_sold_symbol"]
        assert swap.token_bought_amount() == pytest.approx(want["token_bought_amount"])
        assert swap.block_timestamp() is None, "timestamps were not asked for"
        assert swap.get("value_usd") is None
        assert swap["tx_to"] == want["tx_to"] == swap.tx_to()
        assert callable(swap.tx_to), "typed accessors are methods, also read as attributes"
        seen.append(swap.tx_hash())
    want_v2 = [s for s in devnet_record["swaps"] if s["dex_protocol"] == "uniswap_v2" and s["block_number"] <= first + 2]
    assert len(seen) == len(want_v2) > 0


async def test_individual_stream_sends_one_row_batches(devnet, devnet_record):
    first = devnet_record["from_block"]
    last = first + 3
    stream = quorvane.stream_individual_swaps(BOTH, first, last, None, [devnet.url], None, None, None)
    assert isinstance(stream, quorvane.QuorvaneArrowStream)
    assert await stream.get_stats() == {}
    batches = await collect_batches(stream)
    assert all(b.num_rows == 1 for b in batches)
    expected = expected_by_key(devnet_record)
    rows = [b.to_pylist()[0] for b in batches]
    want = [s for s in devnet_record["swaps"] if first <= s["block_number"] <= last]
    assert sorted(map(key, rows)) == sorted((s["tx_hash"], s["log_index"]) for s in want)
    for row in rows:
        assert_row(row, expected[key(row)], ["block_number", "tx_hash", "log_index", "pool_address", "tx_from", "tx_to",
                                             "token0_symbol", "token_sold_amount_raw"])
        assert row["block_timestamp"] is None, "the minimal preset has no timestamps"


async def test_duplicated_log_entries(devnet, devnet_record, make_proxy):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", duplicate_logs=True)
    block = max(devnet_record["blocks"], key=lambda b: sum(1 for s in devnet_record["swaps"]
                                                            if s["block_number"] == int(b)))
    block = int(block)
    in_block = [s for s in devnet_record["swaps"] if s["block_number"] == block]
    individual = quorvane.stream_individual_swaps(BOTH, block, block, None, [proxy.url], None, None, None)
    individual_rows = [b.to_pylist()[0] for b in await collect_batches(individual)]
    assert len(individual_rows) == 2 * len(in_block), "no deduplication in the individual stream"
    batch_stream = quorvane.stream_dex_swaps(BOTH, block, block, None, None, [proxy.url], None, None, None, None)
    batch_rows = [r for b in await collect_batches(batch_stream) for r in b.to_pylist()]
    assert sorted(map(key, batch_rows)) == sorted((s["tx_hash"], s["log_index"]) for s in in_block)


async def test_router_filter_keeps_only_router_swaps(devnet, devnet_record):
    router = devnet_record["router"]
    stream = quorvane.stream_dex_swaps(
        BOTH, devnet_record["from_block"], devnet_record["to_block"], None, 8, [devnet.url], None, None, None,
        [router.lower()],
    )
    rows = [r for b in await collect_batches(stream) for r in b.to_pylist()]
    want = [s for s in devnet_record["swaps"] if s["tx_to"] == router]
    assert 0 < len(want) < len(devnet_record["swaps"])
    assert sorted(map(key, rows)) == sorted((s["tx_hash"], s["log_index"]) for s in want)


async def test_bad_pool_address_gives_exactly_one_error_item(devnet, devnet_record):
    first = devnet_record["from_block"]
    for stream in (
        quorvane.stream_dex_swaps(BOTH, first, first, "0x123", None, [devnet.url], None, None, None, None),
        quorvane.stream_individual_swaps(BOTH, first, first, "0x123", [devnet.url], None, None, None),
    ):
        with pytest.raises(RuntimeError) as info:
            await stream.recv()
        assert str(info.value) == "Error in stream: Invalid pool address: Invalid address: Invalid address format: 0x123"
        assert await stream.recv() is None


async def test_pool_address_restricts_the_stream(devnet, devnet_record):
    pool = devnet_record["swaps"][0]["pool_address"]
    stream = quorvane.stream_dex_swaps(
        BOTH, devnet_record["from_block"], devnet_record["to_block"], pool.lower(), 30, [devnet.url], None, None,
        None, None,
    )
    rows = [r for b in await collect_batches(stream) for r in b.to_pylist()]
    assert rows and all(r["pool_address"] == pool for r in rows)
    assert len(rows) == sum(1 for s in devnet_record["swaps"] if s["pool_address"] == pool)


async def test_unknown_protocol_is_skipped_with_a_line(devnet, devnet_record, capfd):
    first = devnet_record["from_block"]
    stream = quorvane.stream_dex_swaps(["Uniswap_V2", "uniswap_v3"], first, first + 1, None, None, [devnet.url],
                                       None, None, None, None)
    rows = [r for b in await collect_batches(stream) for r in b.to_pylist()]
    assert all(r["dex_protocol"] == "uniswap_v3" for r in rows)
    assert "[Stream Task] Unknown protocol: Uniswap_V2" in capfd.readouterr().err


async def test_failing_protocol_does_not_stop_the_other_and_is_reported(devnet, devnet_record, make_proxy):
    proxy = make_proxy()
    # V3 log queries are refused for good; V2 ones work.
    proxy.set_rule("eth_getLogs", match={"topics": [[V3_TOPIC]]},
                   jsonrpc_error={"code": -32701, "message": "Please specify an address in your request"})
    first = devnet_record["from_block"]
    last = first + 2
    stream = quorvane.stream_dex_swaps(BOTH, first, last, None, 3, [proxy.url], None, None, None, None)
    rows, errors = await rows_and_errors(stream)
    want_v2 = [s for s in devnet_record["swaps"] if first <= s["block_number"] <= last and s["dex_protocol"] == "uniswap_v2"]
    assert sorted(map(key, rows)) == sorted((s["tx_hash"], s["log_index"]) for s in want_v2)
    assert len(errors) == 1
    assert errors[0].startswith(f"Error in stream: Error fetching logs for uniswap_v3 blocks {first} to {last}: ")
    assert "32701" in errors[0]


async def test_passing_log_failures_are_retried_without_a_gap(devnet, devnet_record, make_proxy):
    proxy = make_proxy()
    first = devnet_record["from_block"]
    # The log warmup and the first two chunk requests fail; the retries then succeed.
    proxy.set_rule("eth_getLogs", http_status=503, fail_first=3)
    stream = quorvane.stream_dex_swaps(["uniswap_v2"], first, first + 1, None, 2, [proxy.url], None, None, None, None)
    rows = [r for b in await collect_batches(stream) for r in b.to_pylist()]
    want = [s for s in devnet_record["swaps"] if first <= s["block_number"] <= first + 1 and s["dex_protocol"] == "uniswap_v2"]
    assert len(rows) == len(want) > 0


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"max_concurrent_chunks": 0}, "max_concurrent_chunks must be at least 1"),
        ({"batch_size": 0}, "batch_size must be at least 1"),
        ({"from_block": 10, "to_block": 9}, "to_block must not be lower than from_block"),
        ({"protocols": []}, "At least one protocol must be provided"),
    ],
)
def test_entry_refuses_arguments_that_would_stream_nothing(devnet, kwargs, message):
    args = {"protocols": ["uniswap_v2"], "from_block": 1, "to_block": 2, "max_concurrent_chunks": None,
            "batch_size": None}
    args.update(kwargs)
    client = quorvane.Client([devnet.url])
    with pytest.raises(ValueError) as info:
        client.stream_swaps(**args)
    assert str(info.value) == message


def test_protocol_normalisation_and_entry_errors(devnet):
    client = quorvane.Client([devnet.url])
    with pytest.raises(TypeError) as info:
        client.stream_swaps(5, 1, 2)
    assert str(info.value) == "protocols must be a string or list of strings"
    with pytest.raises(TypeError):
        client.stream_individual_swaps(["uniswap_v2", 3], 1, 2)
    with pytest.raises(ValueError) as info:
        quorvane.stream_dex_swaps(["uniswap_v2"], 1, 2, None, None, [], None, None, None, None)
    assert str(info.value) == "At least one RPC URL must be provided"
    with pytest.raises(ValueError):
        quorvane.stream_individual_swaps([], 1, 2, None, [devnet.url], None, None, None)
    with pytest.raises(TypeError) as info:
        quorvane.stream_dex_swaps("uniswap_v2", 1, 2, None, None, [devnet.url], None, None, None, None)
    assert "Can't extract `str` to `Vec`" in str(info.value)
    with pytest.raises(TypeError):
        quorvane.stream_dex_swaps(["uniswap_v2"], 1, 2)
    with pytest.raises(RuntimeError) as info:
        quorvane.stream_dex_swaps(["uniswap_v2"], 1, 2, None, None, ["http://127.0.0.1:1"], None, None, None, None)
    assert str(info.value) == "Failed to create service: RPC error: Failed to connect to any of the provided RPC URLs"


async def test_tuple_of_protocols_and_single_name_start_the_same_stream(devnet, devnet_record):
    client = quorvane.Client([devnet.url])
    first = devnet_record["from_block"]
    by_str = [r for b in await collect_batches(client.stream_swaps("uniswap_v2", first, first, batches=True)) for r in b.to_pylist()]
    by_tuple = [r for b in await collect_batches(client.stream_swaps(("uniswap_v2",), first, first, batches=True)) for r in b.to_pylist()]
    assert sorted(map(key, by_str)) == sorted(map(key, by_tuple))


async def test_close_keeps_queued_batches_then_ends(devnet, devnet_record):
    stream = quorvane.stream_individual_swaps(BOTH, devnet_record["from_block"], devnet_record["to_block"], None,
                                              [devnet.url], None, None, None)
    first = await stream.recv()
    assert first.num_rows == 1
    await asyncio.sleep(1.0)  # let a few more items queue up
    await stream.close()
    drained = 0
    while await stream.recv() is not None:
        drained += 1
    assert drained < len(devnet_record["swaps"]) - 1, "closing stopped the task"
    assert await stream.recv() is None
    await stream.close()  # closing again is fine


def test_closing_stops_the_task_which_still_logs_its_last_line(devnet, devnet_record, run_python):
    code = textwrap.dedent(
        f"""
        import asyncio, quorvane
        async def main():
            client = quorvane.Client(["{devnet.url}"])  # installs the logger
            s = client.stream_swaps(["uniswap_v2", "uniswap_v3"], {devnet_record['from_block']},
                                    {devnet_record['to_block']}, max_concurrent_chunks=1, batches=True)
            await s.recv()
            await s.close()
            while await s.recv() is not None:
                pass
            await asyncio.sleep(3)
        asyncio.run(main())
        """
    )
    done = run_python(code, env={"QUORVANE_LOG": "warn,quorvane::stream=info", "QUORVANE_LOG_STYLE": "never"})
    assert done.returncode == 0, done.stderr
    assert "[Stream Task] Receiver dropped, stopping stream" in done.stderr
    assert "[Stream Task] Stream complete, processed" in done.stderr


def test_stream_objects_cannot_be_built_from_python():
    for cls in (quorvane.QuorvaneArrowStream, quorvane.QuorvaneSwapStream):
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == f"No constructor defined for {cls.__name__}"


def test_stream_signatures_and_docstrings():
    assert quorvane.stream_dex_swaps.__text_signature__ == (
        "(protocols, from_block, to_block, address, batch_size, rpc_urls, enrich_timestamps, enrich_usd, "
        "max_concurrent_chunks, routers)"
    )
    assert quorvane.stream_dex_swaps.__doc__ == (
        "Spawn an asynchronous stream of Quorvane swap RecordBatches.\n"
        "This version fetches real logs from the blockchain using provided RPC URLs."
    )
    assert quorvane.stream_individual_swaps.__text_signature__ == (
        "(protocols, from_block, to_block, address, rpc_urls, enrich_timestamps, enrich_usd, routers)"
    )
    assert quorvane.stream_individual_swaps.__doc__.startswith("Stream individual DEX swap events in real-time\n\n")
    doc = quorvane.Client.stream_swaps.__doc__
    assert doc.startswith("Stream DEX swaps - returns individual swaps by default, or Arrow batches for performance\n\nArgs:\n")
    assert "    batches: Return Arrow batches if True, individual swaps if False (default: False)" in doc
    assert quorvane.Client.stream_swaps.__text_signature__ == (
        "($self, protocols, from_block, to_block, address=None, batch_size=None, enrich_timestamps=None, "
        "enrich_usd=None, max_concurrent_chunks=None, routers=None, batches=False)"
    )
    assert quorvane.Client.stream_individual_swaps.__doc__.startswith(
        "Stream individual DEX swaps in real-time (true event-by-event streaming)\n\n"
    )
    assert quorvane.QuorvaneArrowStream.recv.__doc__ == (
        "Asynchronously receive the next RecordBatch. Returns None when stream is exhausted."
    )
    assert quorvane.__all__[:7] == [
        "stream_dex_swaps", "stream_individual_swaps", "Client", "PyConfigBuilder", "QuorvaneArrowStream",
        "QuorvaneSwapStream", "PySwap",
    ]
