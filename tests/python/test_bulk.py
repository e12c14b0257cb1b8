"""quorvane.bulk on the test chain: the same rows as the Client's batch stream,
every provider range refusal split with nothing lost, and pacing under 429s."""

import asyncio
import time

import pyarrow as pa
import pytest

import quorvane
from quorvane import bulk

from bulk_rows import BULK_COLUMNS, assert_bulk_row, has_bytes32_token
from test_streams import BOTH

def key(row):
    return (row["tx_hash"], row["log_index"])


async def batch_stream_rows(url, first, last):
    client = quorvane.Client([url])
    stream = client.stream_swaps(BOTH, first, last, enrich_timestamps=True, enrich_usd=True, batches=True)
    rows = []
    async for batch in stream:
        rows.extend(batch.to_pylist())
    return rows


def check_table(table):
    assert isinstance(table, pa.Table)
    table.validate(full=True)
    assert table.schema.names == BULK_COLUMNS
    rows = table.to_pylist()
    order = [(r["block_number"], r["log_index"]) for r in rows]
    assert order == sorted(order), "ascending (block, log index)"
    return rows


async def test_rows_equal_the_batch_stream_row_by_row(devnet, devnet_record):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    streamed = {key(r): r for r in await batch_stream_rows(devnet.url, first, last)}
    rows = check_table(bulk.read_swaps([devnet.url], first, last))
    assert sorted(map(key, rows)) == sorted(streamed), "the same swaps, each once"
    compared_full = 0
    for row in rows:
        want = streamed[key(row)]
        assert_bulk_row(row, want, devnet_record)
        compared_full += not has_bytes32_token(row, devnet_record)
    assert compared_full > 0 and compared_full < len(rows), "both kinds of rows were seen"


async def test_stream_batches_come_in_order_and_match_the_record(devnet, devnet_record):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    # One block per request: many batches, which must still come in order.
    stream = bulk.stream_swaps(devnet.url, first, last, initial_blocks=1, target_logs=1, max_blocks=1)
    positions = []
    async for batch in stream:
        assert isinstance(batch, pa.RecordBatch)
        batch.validate(full=True)
        positions.extend((r["block_number"], r["log_index"]) for r in batch.to_pylist())
    assert positions == sorted(positions) and len(positions) == len(set(positions))
    assert len(positions) == len(devnet_record["swaps"])
    stats = stream.stats()
    assert stats["done"] and stats["rows"] == len(positions)
    assert stats["ranges"] == last - first + 1
    # Per range: eth_getLogs, one batch for pools and, at the same time, at most
    # two for the block (its header, then its transactions), one for tokens and prices.
    assert stats["http_requests"] <= 5 * stats["ranges"] + 1


async def test_options_timestamps_usd_pools_and_routers(devnet, devnet_record):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    bare = check_table(bulk.read_swaps([devnet.url], first, last, enrich_timestamps=False, enrich_usd=False))
    assert bare and all(r["block_timestamp"] is None and r["value_usd"] is None for r in bare)
    assert all(r["tx_from"] is not None for r in bare)

    pool = devnet_record["swaps"][0]["pool_address"]
    only = check_table(bulk.read_swaps([devnet.url], first, last, pools=[pool.lower()]))
    assert {r["pool_address"] for r in only} == {pool}
    assert len(only) == sum(1 for s in devnet_record["swaps"] if s["pool_address"] == pool)

    router = devnet_record["router"]
    routed = check_table(bulk.read_swaps([devnet.url], first, last, routers=[router.upper().replace("0X", "0x")]))
    assert routed and {r["tx_to"] for r in routed} == {router}
    assert len(routed) == sum(1 for s in devnet_record["swaps"] if s["tx_to"] == router)

    v3 = check_table(bulk.read_swaps([devnet.url], first, last, "uniswap_v3"))
    assert v3 and {r["dex_protocol"] for r in v3} == {"uniswap_v3"}


async def test_a_bulk_table_goes_straight_into_polars_and_duckdb(devnet, devnet_record):
    import duckdb
    import polars as pl

    swaps = bulk.read_swaps([devnet.url], devnet_record["from_block"], devnet_record["to_block"])
    assert hasattr(swaps, "__arrow_c_stream__"), "the Arrow PyCapsule stream interface"
    assert pl.DataFrame(swaps).height == len(devnet_record["swaps"])
    assert duckdb.sql("select count(*) from swaps").fetchall() == [(len(devnet_record["swaps"]),)]


def test_empty_range_gives_an_empty_table_with_the_layout(devnet, devnet_record):
    # Blocks before the pools existed hold no swaps.
    table = bulk.read_swaps([devnet.url], 0, 1)
    assert table.num_rows == 0 and table.schema.names == BULK_COLUMNS


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"rpc_urls": []}, ValueError, "At least one RPC URL"),
        ({"protocols": []}, ValueError, "At least one protocol"),
        ({"protocols": ["sushiswap"]}, ValueError, "Unknown protocol: sushiswap"),
        ({"pools": ["0x123"]}, ValueError, "Invalid pool address"),
        ({"from_block": 10, "to_block": 5}, ValueError, "to_block must not be lower"),
        ({"max_concurrency": 0}, ValueError, "max_concurrency"),
        ({"rpc_urls": ["http://127.0.0.1:9"]}, RuntimeError, "Failed to connect"),
    ],
)
def test_entry_errors(devnet, kwargs, error, message):
    args = {"rpc_urls": [devnet.url], "from_block": 1, "to_block": 2, "protocols": BOTH}
    args.update(kwargs)
    with pytest.raises(error, match=message):
        bulk.stream_swaps(args.pop("rpc_urls"), args.pop("from_block"), args.pop("to_block"), args.pop("protocols"), **args)


def test_head_less_confirmations(devnet, devnet_record):
    head = int(devnet.rpc("eth_blockNumber", []), 16)
    table = bulk.read_swaps([devnet.url], devnet_record["from_block"], None, confirmations=head - devnet_record["to_block"])
    assert table.num_rows == len(devnet_record["swaps"])


def test_read_swaps_works_inside_a_running_loop(devnet, devnet_record):
    async def main():
        return bulk.read_swaps([devnet.url], devnet_record["from_block"], devnet_record["from_block"] + 2)

    table = asyncio.run(main())
    assert table.num_rows == sum(1 for s in devnet_record["swaps"] if s["block_number"] <= devnet_record["from_block"] + 2)


def _max_swaps_per_block(record):
    counts = {}
    for s in record["swaps"]:
        counts[s["block_number"]] = counts.get(s["block_number"], 0) + 1
    return max(counts.values())


@pytest.mark.parametrize("style", ["results", "range", "retry_range", "too_large", "too_high", "freetier"])
def test_every_provider_range_limit_is_split_and_nothing_is_lost(devnet, devnet_record, make_proxy, style):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    proxy = make_proxy()
    if style in ("results", "retry_range"):
        # A block alone always fits, so every refusal can be split until it passes.
        limit = {"style": style, "max_results": _max_swaps_per_block(devnet_record)}
    else:
        limit = {"style": style, "max_blocks": 3}
    proxy.set_rule("eth_getLogs", log_limit=limit)
    # One range at a time: the first asks for the whole span, which the provider refuses.
    stream = bulk.stream_swaps([proxy.url], first, last, initial_blocks=1000, target_logs=10_000, ranges_ahead=1)

    async def read():
        rows = []
        async for batch in stream:
            rows.extend(batch.to_pylist())
        return rows

    rows = asyncio.run(read())
    got = sorted(key(r) for r in rows)
    assert got == sorted((s["tx_hash"], s["log_index"]) for s in devnet_record["swaps"]), "complete, each once"
    stats = stream.stats()
    assert stats["splits"] > 0 and stats["errors"] == 0
    assert proxy.counters()["faults"].get("eth_getLogs", 0) > 0
    if limit.get("max_blocks") and style != "too_high":
        assert stats["known_limit"] == 3, "the stated limit is remembered"
    if style == "too_high":
        assert 0 < stats["known_limit"] < 1000


def test_429_slows_down_and_honours_retry_after(devnet, devnet_record, make_proxy):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", http_status=429, headers={"Retry-After": "1"}, fail_first=2)
    start = time.monotonic()
    stream = bulk.stream_swaps([proxy.url], first, last, initial_blocks=5, max_blocks=5)

    async def read():
        rows = []
        async for batch in stream:
            rows.extend(batch.to_pylist())
        return rows

    rows = asyncio.run(read())
    elapsed = time.monotonic() - start
    assert len(rows) == len(devnet_record["swaps"]), "nothing lost to the refusals"
    stats = stream.stats()
    assert stats["overloads"] >= 2 and stats["errors"] == 0
    assert proxy.counters()["faults"]["eth_getLogs"] == 2
    # The endpoint asked for a second's pause; the run waited it out rather than hammering.
    assert elapsed >= 1.0


def test_rate_limit_errors_inside_batches_are_retried(devnet, devnet_record, make_proxy):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    proxy = make_proxy()
    proxy.set_rule("eth_getBlockByNumber", jsonrpc_error={"code": 429, "message": "Too Many Requests"}, fail_first=3)
    table = bulk.read_swaps([proxy.url], first, last)
    rows = table.to_pylist()
    assert len(rows) == len(devnet_record["swaps"])
    assert all(r["tx_from"] is not None and r["block_timestamp"] is not None for r in rows)
    assert proxy.counters()["batch_requests"] > 0, "blocks and contract reads went as batch arrays"


def test_endpoints_on_one_chain_share_the_work(devnet, devnet_record, make_proxy):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    a, b = make_proxy(), make_proxy()
    table = bulk.read_swaps([a.url, b.url], first, last, initial_blocks=1, max_blocks=1)
    assert table.num_rows == len(devnet_record["swaps"])
    logs_a = a.counters()["methods"].get("eth_getLogs", 0)
    logs_b = b.counters()["methods"].get("eth_getLogs", 0)
    assert logs_a > 0 and logs_b > 0, "both endpoints answered eth_getLogs"
    # An empty answer is believed only when the other endpoint says the same.
    with_swaps = len({s["block_number"] for s in devnet_record["swaps"]})
    empty = last - first + 1 - with_swaps
    assert empty > 0
    assert logs_a + logs_b == with_swaps + 2 * empty, "each range asked once, an empty one twice"


def test_an_endpoint_refusing_batch_arrays_gets_single_calls(devnet, devnet_record, make_proxy):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    proxy = make_proxy()
    # The first batch holding a block request is refused as a whole, as an
    # endpoint without batch support answers; everything after it must still come.
    proxy.set_rule("eth_getBlockByNumber", http_status=400, body="batch requests are not supported", fail_first=1)
    # One range covering the chain's swaps: its blocks go in one array.
    rows = bulk.read_swaps([proxy.url], first, last, ranges_ahead=1).to_pylist()
    assert len(rows) == len(devnet_record["swaps"])
    assert all(r["tx_from"] is not None and r["token0_symbol"] is not None for r in rows)
    # The refused array and, sent beside it before the refusal came back, the
    # pools' one; nothing after.
    assert proxy.counters()["batch_requests"] <= 2, "after the refusal, no more arrays"
    per_request = {}
    for call in proxy.requests():
        per_request.setdefault(call["http_request"], []).append(call["method"])
    in_arrays = [m for methods in per_request.values() if len(methods) > 1 for m in methods]
    blocks = len({s["block_number"] for s in devnet_record["swaps"]})
    assert in_arrays.count("eth_getBlockByNumber") == blocks, "every block in the refused array, then on its own"


def test_logs_outside_the_asked_range_fail_the_range_out_loud(devnet, devnet_record, make_proxy):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", shift_logs=1000)
    with pytest.raises(RuntimeError, match=f"Error fetching logs for blocks {first} to (\\d+): .*outside the requested {first} to \\1"):
        bulk.read_swaps([proxy.url], first, last)


def test_without_multicall3_each_contract_call_goes_on_its_own(devnet, devnet_record, make_proxy):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    proxy = make_proxy()
    multicall = devnet_record["multicall3"]
    proxy.set_rule("eth_call", match={"to": multicall}, jsonrpc_error={"code": -32000, "message": "execution reverted"})
    bundled = {key(r): r for r in bulk.read_swaps([devnet.url], first, last).to_pylist()}
    rows = bulk.read_swaps([proxy.url], first, last).to_pylist()
    assert {key(r): r for r in rows} == bundled, "the same rows, read call by call"
    to = proxy.counters()["eth_call_to"]
    pools = {s["pool_address"].lower() for s in devnet_record["swaps"]}
    assert pools <= set(to), "pool tokens asked of each pool directly"
    assert devnet_record["price_feed"]["address"].lower() in to


async def test_closing_a_stream_hangs_up_on_the_requests_in_flight(devnet, devnet_record, make_proxy):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", silence=True)
    stream = bulk.stream_swaps([proxy.url], first, last, initial_blocks=2, request_timeout=120)
    deadline = time.monotonic() + 30
    while proxy.counters()["methods"].get("eth_getLogs", 0) == 0:
        assert time.monotonic() < deadline, "no log request went out"
        await asyncio.sleep(0.05)
    await stream.close()
    # The silent requests are given up at once, not left to their 120 s deadline.
    deadline = time.monotonic() + 10
    while proxy.counters()["abandoned"] == 0:
        assert time.monotonic() < deadline, "the requests in flight outlived the stream"
        await asyncio.sleep(0.05)


@pytest.mark.parametrize("gzip", [False, True])
def test_answer_bytes_are_counted_on_the_wire_and_inflated(devnet, devnet_record, make_proxy, gzip):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    proxy = make_proxy()
    if gzip:
        proxy.set_default(gzip=True)
    stream = bulk.stream_swaps([proxy.url], first, last)

    async def read():
        return sum([batch.num_rows async for batch in stream])

    assert asyncio.run(read()) == len(devnet_record["swaps"])
    stats = stream.stats()
    assert stats["done"] and stats["bytes_inflated"] > 0
    if gzip:
        # JSON-RPC answers compress well: the wire carries a fraction of them.
        assert stats["bytes_wire"] < stats["bytes_inflated"] / 2
    else:
        assert stats["bytes_wire"] == stats["bytes_inflated"]
