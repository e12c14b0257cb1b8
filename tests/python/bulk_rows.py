"""What a row of the bulk path (and of the export and Dask reader built on it)
must hold, given the devnet's record of the swap."""

import math

from test_streams import COLUMNS, assert_row

# The bulk batches: the 28 columns of the streams, then the block's hash, the
# pool's confirmed factory, then what only V4 rows fill.
BULK_COLUMNS = COLUMNS + ["block_hash", "pool_factory", "pool_id", "hooks", "fee"]

# Columns a swap of the pool whose token answers a bytes32 symbol has the same on
# both paths: the bulk path reads that symbol, so everything that follows from
# the token's metadata differs.
METADATA_FREE = [
    "block_number", "block_timestamp", "tx_hash", "log_index", "dex_protocol", "pool_address", "taker",
    "recipient", "token0_address", "token1_address", "token_bought_amount_raw", "token_sold_amount_raw",
    "tx_from", "tx_to", "gas_used", "price_weth_per_token",
]


def bulk_usd(want):
    """The batch stream's recorded row `want` with the USD value the bulk surface
    gives it: the streams also take a symbol with "usd" in it for a stablecoin,
    the bulk surface only listed addresses. No devnet pool pairs such a token with
    WETH, so those swaps have no value there."""
    if want.get("value_usd_method") != "stable_symbol_passthrough":
        return want
    return {**want, "value_usd": None, "value_usd_method": None}


def bytes32_tokens(record):
    return {address for address, t in record["tokens"].items() if t["symbol_is_bytes32"]}


def has_bytes32_token(row, record):
    b32 = bytes32_tokens(record)
    return row["token0_address"] in b32 or row["token1_address"] in b32


def expected_symbol(want, side, record):
    """The recorded symbol of token0/token1 (side), also where the batch stream
    has none because the token answers a bytes32 symbol."""
    return record["tokens"][want[f"{side}_address"]]["symbol"]


def assert_bulk_row(row, want, record):
    """row equals the batch stream's recorded row `want`; on a pool with a
    bytes32-symbol token, the symbol, decimals and decimal amounts are the
    token's own instead of the batch stream's empty metadata; USD as bulk_usd
    says. The block hash is the recorded block's, the pool's factory the one
    that created it."""
    if "block_hash" in row:
        assert row["block_hash"] == record["block_hashes"][str(row["block_number"])], row["tx_hash"]
    if "pool_factory" in row:
        # Every pool of the devnet's history comes from its own Uniswap factories.
        factories = {p["address"]: p["factory"] for p in record["pools"]}
        assert row["pool_factory"] == factories[row["pool_address"]], row["tx_hash"]
    want = bulk_usd(want)
    if not has_bytes32_token(row, record):
        assert_row(row, want, COLUMNS)
        return
    assert_row(row, want, METADATA_FREE)
    tokens = record["tokens"]
    for side in ("token0", "token1"):
        meta = tokens[row[f"{side}_address"]]
        assert row[f"{side}_symbol"] == meta["symbol"], (side, row["tx_hash"])
        assert row[f"{side}_decimals"] == meta["decimals"], (side, row["tx_hash"])
    for side in ("bought", "sold"):
        address = row[f"token_{side}_address"]
        assert address in (row["token0_address"], row["token1_address"])
        raw = int(row[f"token_{side}_amount_raw"])
        assert math.isclose(row[f"token_{side}_amount"], raw / 10 ** tokens[address]["decimals"], rel_tol=1e-12)
        assert row[f"token_{side}_symbol"] == tokens[address]["symbol"]
