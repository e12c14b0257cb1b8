"""A stream through two endpoints whose faults change every couple of seconds:
every swap arrives at most once, the error items name the ranges that did not,
and the stream ends well within its bound."""

import asyncio
import re

import quorvane

from test_streams import BOTH, expected_by_key, key, rows_and_errors

PHASE = 1.5  # seconds

# Staggered so that at most times one endpoint misbehaves in one way while the
# other misbehaves in another, with short spells where both do.
SCHEDULE_A = [
    ([{"method": "*", "http_status": 429, "headers": {"Retry-After": "1"}}], PHASE),
    ([{"method": "eth_getLogs", "duplicate_logs": True}], PHASE),
    ([{"method": "*", "silence": True}], PHASE),
    ([], PHASE),
]
SCHEDULE_B = [
    ([{"method": "*", "truncate_body": 0.5}], PHASE),
    ([], PHASE),
    ([{"method": "*", "drop": True}], PHASE),
    ([{"method": "eth_getLogs", "duplicate_logs": True}, {"method": "*", "http_status": 503, "fail_first": 3}], PHASE),
]

RANGE_ERROR = re.compile(r"blocks (\d+) to (\d+)")


async def test_changing_faults_lose_nothing_unsaid(devnet, devnet_record, make_proxy):
    a, b = make_proxy(), make_proxy()
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    stream = quorvane.stream_dex_swaps(BOTH, first, last, None, 2, [a.url, b.url], True, None, 2, None)
    a.set_schedule(SCHEDULE_A)
    b.set_schedule(SCHEDULE_B)

    rows, errors = await asyncio.wait_for(rows_and_errors(stream), 240)
    a.clear_rules()
    b.clear_rules()
    keys = list(map(key, rows))
    assert len(keys) == len(set(keys)), "no swap twice"
    expected = expected_by_key(devnet_record)
    assert set(keys) <= set(expected)
    unsaid = []
    for k, swap in expected.items():
        if k in set(keys):
            continue
        said = any(
            int(m.group(1)) <= swap["block_number"] <= int(m.group(2))
            for e in errors
            for m in [RANGE_ERROR.search(e)]
            if m
        )
        if not said:
            unsaid.append(k)
    assert unsaid == [], f"swaps missing without an error item naming their blocks; errors: {errors[:5]}"
