"""The 28 swap columns every part file holds, also when a partition has no swap."""

from __future__ import annotations

import pyarrow as pa

_STR = pa.string()

SWAP_SCHEMA = pa.schema(
    [
        pa.field("block_number", pa.uint64(), nullable=False),
        pa.field("block_timestamp", pa.int64()),
        pa.field("tx_hash", _STR, nullable=False),
        pa.field("log_index", pa.uint64(), nullable=False),
        pa.field("dex_protocol", _STR, nullable=False),
        pa.field("pool_address", _STR, nullable=False),
        pa.field("taker", _STR),
        pa.field("recipient", _STR),
        pa.field("token0_address", _STR),
        pa.field("token1_address", _STR),
        pa.field("token0_symbol", _STR),
        pa.field("token1_symbol", _STR),
        pa.field("token0_decimals", pa.uint8()),
        pa.field("token1_decimals", pa.uint8()),
        pa.field("token_bought_address", _STR),
        pa.field("token_sold_address", _STR),
        pa.field("token_bought_symbol", _STR),
        pa.field("token_sold_symbol", _STR),
        pa.field("token_bought_amount_raw", _STR),
        pa.field("token_sold_amount_raw", _STR),
        pa.field("token_bought_amount", pa.float64()),
        pa.field("token_sold_amount", pa.float64()),
        pa.field("tx_from", _STR),
        pa.field("tx_to", _STR),
        pa.field("gas_used", pa.uint64()),
        pa.field("price_weth_per_token", pa.float64()),
        pa.field("value_usd", pa.float64()),
        pa.field("value_usd_method", _STR),
    ]
)
