"""Every entry point against an endpoint that lies, listed beside an honest one
in either position: each gives every swap with every value, or fails out loud.
Never a short or half-empty result reported as success, never a partition
recorded as done that is short."""

from __future__ import annotations

import asyncio
import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quorvane
from quorvane import bulk

from bulk_rows import assert_bulk_row
from cli_support import run_cli
from test_streams import BOTH, COLUMNS, assert_row, key, rows_and_errors

ANOTHER_TOPIC = "0x" + "ab" * 32


@dataclass
class Outcome:
    rows: list = field(default_factory=list)  # what was delivered (or recorded as done)
    failure: Optional[str] = None  # how the entry point said that something is missing


async def specified_stream(urls, first, last, pool):
    try:
        stream = quorvane.stream_dex_swaps(BOTH, first, last, pool, 10, urls, True, True, None, None)
    except (RuntimeError, quorvane.QuorvaneError) as error:
        return Outcome([], str(error))
    rows, errors = await rows_and_errors(stream)
    return Outcome(rows, "; ".join(errors) or None)


async def bulk_read(urls, first, last, pool):
    try:
        table = bulk.read_swaps(urls, first, last, pools=None if pool is None else [pool])
    except (RuntimeError, ValueError) as error:
        return Outcome([], str(error))
    return Outcome(table.to_pylist())


async def export(urls, first, last, pool, tmp_path: Path):
    out = tmp_path / "dataset"
    args = ["export", *[a for u in urls for a in ("--rpc", u)], "--from-block", first, "--to-block", last,
            "--out", out, "--partition-blocks", 8, "--quiet"]
    if pool is not None:
        args += ["--pool", pool]
    done = run_cli(*args, cwd=tmp_path, timeout=240)
    # Only what the manifest records as done counts as delivered: a part file it
    # does not list is fetched again by the next run.
    rows = []
    manifest = out / "_manifest.json"
    if manifest.exists():
        for part in json.loads(manifest.read_text())["partitions"]:
            rows += pq.read_table(out / part["file"]).to_pylist()
    failure = None if done.returncode == 0 else (done.stderr.strip() or f"exit status {done.returncode}")
    if done.returncode == 0:
        assert done.stderr.strip() == "", done.stderr
    return Outcome(rows, failure)


async def dask_read(urls, first, last, pool):
    import quorvane.dask

    try:
        ddf = quorvane.dask.read_swaps(urls, first, last, partition_blocks=8, pools=pool)
        # Each partition runs its own event loop: off this one.
        frame = await asyncio.to_thread(ddf.compute, scheduler="sync")
    except (quorvane.dask.PartitionFailed, RuntimeError) as error:
        return Outcome([], str(error))
    table = pa.Table.from_pandas(frame, preserve_index=False)
    return Outcome(table.to_pylist())


ENTRY_POINTS = ["specified-stream", "bulk", "export", "dask"]

# (id, method, proxy rule, asks for one pool, must succeed with an honest endpoint beside the liar)
LIES = [
    ("no-logs", "eth_getLogs", {"empty_logs": True}, False, True),
    ("null-blocks", "eth_getBlockByNumber", {"null_result": True}, False, True),
    ("null-transactions", "eth_getTransactionByHash", {"null_result": True}, False, True),
    ("six-blocks-behind", "*", {"head_lag": 6}, False, True),
    ("answers-with-another-id", "*", {"wrong_id": True}, False, True),
    ("logs-of-another-pool", "eth_getLogs", {"log_address": "other-pool"}, True, True),
    ("logs-of-another-event", "eth_getLogs", {"log_topic0": ANOTHER_TOPIC}, False, True),
    ("logs-outside-the-range", "eth_getLogs", {"shift_logs": 1000}, False, True),
    ("eth-call-fails", "eth_call", {"jsonrpc_error": {"code": -32000, "message": "header not found"}}, False, True),
    ("string-ids", "*", {"string_ids": True}, False, True),
    # Two endpoints that disagree on the chain: nothing says which is right.
    ("another-chain", "*", {"chain_id": 5}, False, False),
]


def check(outcome: Outcome, expected: dict, specified: bool, record: dict, must_succeed: bool, where: str):
    seen = set()
    for row in outcome.rows:
        k = key(row)
        assert k in expected, f"{where}: a row of no swap asked for: {k}"
        assert k not in seen, f"{where}: {k} twice"
        seen.add(k)
        # Whatever is delivered is right, failure or not.
        if specified:
            assert_row(row, expected[k], COLUMNS)
        else:
            assert_bulk_row(row, expected[k], record)
    if outcome.failure is None:
        assert seen == set(expected), f"{where}: {len(set(expected) - seen)} swaps missing without a word"
    else:
        assert not must_succeed, f"{where}: failed with an honest endpoint at hand: {outcome.failure}"


async def run_entry(entry, urls, first, last, pool, tmp_path):
    if entry == "specified-stream":
        return await specified_stream(urls, first, last, pool)
    if entry == "bulk":
        return await bulk_read(urls, first, last, pool)
    if entry == "export":
        return await export(urls, first, last, pool, tmp_path)
    return await dask_read(urls, first, last, pool)


@pytest.mark.parametrize("liar_first", [True, False], ids=["liar-first", "liar-second"])
@pytest.mark.parametrize("lie, method, rule, one_pool, must_succeed", LIES, ids=[lie[0] for lie in LIES])
async def test_a_lying_endpoint_beside_an_honest_one(devnet, devnet_record, make_proxy, tmp_path, lie, method, rule,
                                                     one_pool, must_succeed, liar_first):
    record = devnet_record
    first, last = record["from_block"], record["to_block"]
    pools = sorted({s["pool_address"] for s in record["swaps"]})
    pool = pools[0] if one_pool else None
    if rule.get("log_address") == "other-pool":
        rule = {"log_address": pools[1]}
    liar, honest = make_proxy(), make_proxy()
    liar.set_rule(method, **rule)
    honest.set_rule("*", latency_ms=30)
    urls = [liar.url, honest.url] if liar_first else [honest.url, liar.url]
    expected = {key(s): s for s in record["swaps"] if pool is None or s["pool_address"] == pool}
    for entry in ENTRY_POINTS:
        (tmp_path / entry).mkdir()
        outcome = await run_entry(entry, urls, first, last, pool, tmp_path / entry)
        check(outcome, expected, entry == "specified-stream", record, must_succeed, f"{entry}, {lie}")


async def test_a_range_past_the_head_is_refused_not_cut_short(devnet, devnet_record, make_proxy, tmp_path):
    record = devnet_record
    first = record["from_block"]
    head = int(devnet.rpc("eth_blockNumber", []), 16)
    a, b = make_proxy(), make_proxy()
    expected = {key(s): s for s in record["swaps"]}
    for entry in ENTRY_POINTS:
        (tmp_path / entry).mkdir()
        outcome = await run_entry(entry, [a.url, b.url], first, head + 20, None, tmp_path / entry)
        check(outcome, expected, entry == "specified-stream", record, False, f"{entry}, past the head")
        assert outcome.failure is not None, f"{entry}: blocks past the head reported as done"
