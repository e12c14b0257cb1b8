"""The Arrow batch layout as pyarrow receives it, built from rows without a chain."""

import gc
import textwrap

import pyarrow as pa
import pytest

from quorvane import _quorvane as native

# Written out by hand: this is the external format consumers rely on.
EXPECTED_SCHEMA = pa.schema(
    [
        pa.field("block_number", pa.uint64(), nullable=False),
        pa.field("block_timestamp", pa.int64()),
        pa.field("tx_hash", pa.utf8(), nullable=False),
        pa.field("log_index", pa.uint64(), nullable=False),
        pa.field("dex_protocol", pa.utf8(), nullable=False),
        pa.field("pool_address", pa.utf8(), nullable=False),
        pa.field("taker", pa.utf8()),
        pa.field("recipient", pa.utf8()),
        pa.field("token0_address", pa.utf8()),
        pa.field("token1_address", pa.utf8()),
        pa.field("token0_symbol", pa.utf8()),
        pa.field("token1_symbol", pa.utf8()),
        pa.field("token0_decimals", pa.uint8()),
        pa.field("token1_decimals", pa.uint8()),
        pa.field("token_bought_address", pa.utf8()),
        pa.field("token_sold_address", pa.utf8()),
        pa.field("token_bought_symbol", pa.utf8()),
        pa.field("token_sold_symbol", pa.utf8()),
        pa.field("token_bought_amount_raw", pa.utf8()),
        pa.field("token_sold_amount_raw", pa.utf8()),
        pa.field("token_bought_amount", pa.float64()),
        pa.field("token_sold_amount", pa.float64()),
        pa.field("tx_from", pa.utf8()),
        pa.field("tx_to", pa.utf8()),
        pa.field("gas_used", pa.uint64()),
        pa.field("price_weth_per_token", pa.float64()),
        pa.field("value_usd", pa.float64()),
        pa.field("value_usd_method", pa.utf8()),
    ]
)
REQUIRED = {"block_number", "tx_hash", "log_index", "dex_protocol", "pool_address"}

BARE_ROW = {
    "block_number": 17_000_001,
    "tx_hash": "0x" + "ab" * 32,
    "log_index": 4,
    "dex_protocol": "uniswap_v2",
    "pool_address": "0xB4e16d0168e52d35CaCD2c6185b44281Ec28C9Dc",
}

# Every column set, each to a value no other column has.
FULL_ROW = {
    "block_number": 2**64 - 1,
    "block_timestamp": -1_234_567,
    "tx_hash": "0x" + "cd" * 32,
    "log_index": 2**63,
    "dex_protocol": "uniswap_v3",
    "pool_address": "0x88e6A0c2dDD26FEEb64F039a2c41296FcB3f5640",
    "taker": "0xE592427A0AEce92De3Edee1F18E0157C05861564",
    "recipient": "0x3fC91A3afd70395Cd496C647d5a6CC9D4B2b7FAD",
    "token0_address": "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48",
    "token1_address": "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2",
    "token0_symbol": "USDC",
    "token1_symbol": "WETH",
    "token0_decimals": 6,
    "token1_decimals": 18,
    "token_bought_address": "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2",
    "token_sold_address": "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48",
    "token_bought_symbol": "WETH-b",
    "token_sold_symbol": "USDC-s",
    "token_bought_amount_raw": "1000000000000000000",
    "token_sold_amount_raw": "115792089237316195423570985008687907853269984665640564039457584007913129639935",
    "token_bought_amount": 0.1,
    "token_sold_amount": 1e18,
    "tx_from": "0x1111111111111111111111111111111111111111",
    "tx_to": "0x2222222222222222222222222222222222222222",
    "gas_used": 2**64 - 2,
    "price_weth_per_token": 0.000412,
    "value_usd": 2500.75,
    "value_usd_method": "chainlink_weth",
}


def make_batch(rows):
    batch = native._batch_from_rows(rows)
    assert isinstance(batch, pa.RecordBatch)
    batch.validate(full=True)
    return batch


def test_schema_is_the_fixed_layout_without_metadata():
    schema = native._swap_event_schema()
    assert schema.equals(EXPECTED_SCHEMA, check_metadata=True)
    assert schema.metadata is None
    assert all(field.metadata is None for field in schema)
    assert native._swap_event_schema().equals(schema, check_metadata=True)


def test_zero_rows_keep_every_column():
    batch = make_batch([])
    assert batch.num_rows == 0
    assert batch.schema.equals(EXPECTED_SCHEMA, check_metadata=True)
    assert batch.to_pylist() == []


def test_row_without_optional_fields_has_nulls_elsewhere():
    batch = make_batch([BARE_ROW])
    assert batch.schema.equals(EXPECTED_SCHEMA, check_metadata=True)
    (row,) = batch.to_pylist()
    nulls = {name for name, value in row.items() if value is None}
    assert len(nulls) == 23
    assert nulls == set(EXPECTED_SCHEMA.names) - REQUIRED
    assert {name: row[name] for name in REQUIRED} == BARE_ROW


def test_fully_populated_row_round_trips_exactly():
    batch = make_batch([FULL_ROW])
    assert batch.to_pylist() == [FULL_ROW]
    assert list(batch.to_pylist()[0]) == EXPECTED_SCHEMA.names
    assert all(column.null_count == 0 for column in batch.columns)


@pytest.mark.parametrize(
    ("column", "value"),
    [
        ("token0_decimals", 0),
        ("token1_decimals", 255),
        ("block_number", 0),
        ("block_timestamp", -(2**63)),
        ("block_timestamp", 2**63 - 1),
        ("gas_used", 0),
        ("token_bought_amount", 5e-324),
        ("value_usd", 0.0),
        ("value_usd", float("inf")),
        ("token0_symbol", "\U0001f984UNI\u039e"),
        ("taker", ""),
    ],
)
def test_edge_values_are_values_not_nulls(column, value):
    batch = make_batch([dict(BARE_ROW, **{column: value})])
    assert batch.column(column).null_count == 0
    assert batch.column(column).to_pylist() == [value]


def test_thousands_of_rows_keep_order_and_nulls():
    count = 5000
    rows = []
    for i in range(count):
        row = dict(FULL_ROW, block_number=i * 3, log_index=i, tx_hash=f"0x{i:064x}")
        if i % 7 == 0:
            row = {name: row[name] for name in REQUIRED}
        else:
            row["taker"] = "x" * (i % 50)
            row["token0_decimals"] = i % 256
            row["value_usd"] = i / 10
        rows.append(row)
    batch = make_batch(rows)
    assert batch.num_rows == count
    absent = len(range(0, count, 7))
    for field in EXPECTED_SCHEMA:
        assert batch.column(field.name).null_count == (0 if field.name in REQUIRED else absent), field.name
    expected = [{name: row.get(name) for name in EXPECTED_SCHEMA.names} for row in rows]
    assert batch.to_pylist() == expected


def test_batch_outlives_its_producer():
    batch = make_batch([FULL_ROW, BARE_ROW])
    column = batch.column("token_sold_amount_raw")
    gc.collect()
    # Churn the allocator so freed column memory would be overwritten.
    scratch = [make_batch([FULL_ROW] * 50) for _ in range(20)]
    del scratch
    gc.collect()
    batch.validate(full=True)
    assert batch.to_pylist()[0] == FULL_ROW
    del batch
    gc.collect()
    assert column.to_pylist() == [FULL_ROW["token_sold_amount_raw"], None]


def test_rows_with_unknown_columns_are_refused():
    with pytest.raises(KeyError, match="unknown column: tx_hsah"):
        native._batch_from_rows([dict(BARE_ROW, tx_hsah="0x")])


def test_failed_import_is_reported_with_the_python_error(run_python):
    code = textwrap.dedent(
        """
        import sys
        sys.modules["pyarrow"] = None  # makes `import pyarrow` fail
        from quorvane import _quorvane as native
        try:
            native._batch_from_rows([])
        except ValueError as error:
            print(error)
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        "FFI conversion error: ModuleNotFoundError: import of pyarrow halted; None in sys.modules"
    )


async def test_stream_batches_go_straight_into_polars_and_duckdb(devnet, devnet_record):
    import duckdb
    import polars as pl

    import quorvane

    stream = quorvane.stream_dex_swaps(["uniswap_v2", "uniswap_v3"], devnet_record["from_block"],
                                       devnet_record["to_block"], None, 10, [devnet.url], None, None, None, None)
    batches = [batch async for batch in stream]
    swaps = len(devnet_record["swaps"])
    frame = pl.concat([pl.from_arrow(batch) for batch in batches])
    assert frame.height == swaps
    assert frame.schema["block_number"] == pl.UInt64
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)  # noqa: F841 (read by name below)
    by_protocol = dict(duckdb.sql("select dex_protocol, count(*) from reader group by 1").fetchall())
    assert sum(by_protocol.values()) == swaps
    assert set(by_protocol) == {"uniswap_v2", "uniswap_v3"}
