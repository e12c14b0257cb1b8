"""Waits that end: a cluster export against a scheduler that has no worker,
and a partition's fetch whose stream keeps raising, stop after a bound with
one message saying why; a partition whose every range fails still names
every range."""

import asyncio
import re

import pytest
from cli_support import assert_consistent, run_cli, stderr_lines

from quorvane import bulk
from quorvane._dataset.source import SourceError, SourceSettings, fetch_partition

distributed = pytest.importorskip("distributed")

SETTINGS = (("uniswap_v2", "uniswap_v3"), (), False, False, (("initial_blocks", 1),))


class EndlessErrors:
    """A stream whose reads raise for ever, as one that goes on after its end
    would; what the extension's stream must never do, played here."""

    def __init__(self, message):
        self.message = message
        self.reads = 0

    async def __anext__(self):
        self.reads += 1
        await asyncio.sleep(0)
        raise RuntimeError(self.message)

    async def close(self):
        pass


def fetch(urls, first, last):
    settings = SourceSettings(tuple(urls), *SETTINGS)
    with pytest.raises(SourceError) as failed:
        # Generous: only a loop without end comes near it.
        asyncio.run(asyncio.wait_for(fetch_partition(settings, first, last, lambda batch: None), 120))
    return str(failed.value)


def scheduler_without_workers(devnet, devnet_record, make_proxy, monkeypatch, tmp_path):
    first = devnet_record["from_block"]
    with distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address=None) as cluster:
        done = run_cli("export", "--rpc", devnet.url, "--from-block", first, "--to-block", first + 3, "--out",
                       tmp_path / "ds", "--scheduler", cluster.scheduler_address, "--worker-timeout", "2",
                       cwd=tmp_path, timeout=120)
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    listed = assert_consistent(tmp_path / "ds")
    assert listed["partitions"] == [] and listed["failed"] == [], "nothing is lost: the same command resumes"
    return stderr_lines(done.stderr)[-1]


def every_range_fails(devnet, devnet_record, make_proxy, monkeypatch, tmp_path):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", jsonrpc_error={"code": -32000, "message": "upstream busy"})
    first = devnet_record["from_block"]
    text = fetch([proxy.url], first, first + 5)
    ranges = re.findall(r"Error fetching logs for blocks (\d+) to (\d+)", text)
    covered = sorted(b for lo, hi in ranges for b in range(int(lo), int(hi) + 1))
    assert covered == list(range(first, first + 6)), text
    return text


def endless_error_items(devnet, devnet_record, make_proxy, monkeypatch, tmp_path):
    stream = EndlessErrors("Error in stream: Error fetching logs for blocks 7 to 7: upstream busy")
    monkeypatch.setattr(bulk, "stream_swaps", lambda *args, **kwargs: stream)
    text = fetch(["http://127.0.0.1:1"], 5, 9)
    assert stream.reads == text.count("Error fetching logs for blocks 7 to 7") < 100
    return text


def broken_stream(devnet, devnet_record, make_proxy, monkeypatch, tmp_path):
    stream = EndlessErrors("Event loop is closed")
    monkeypatch.setattr(bulk, "stream_swaps", lambda *args, **kwargs: stream)
    text = fetch(["http://127.0.0.1:1"], 5, 9)
    assert stream.reads == 1
    return text


CASES = [
    pytest.param(scheduler_without_workers,
                 r"quorvane: error: no Dask worker on tcp://127\.0\.0\.1:\d+ for 2 s \(--worker-timeout\); "
                 r"1 partition\(s\) not fetched: run the same command again once workers are there",
                 id="scheduler-without-workers"),
    pytest.param(every_range_fails, r"Error in stream: Error fetching logs for blocks \d+ to \d+: .*upstream busy.*",
                 id="every-range-fails"),
    pytest.param(endless_error_items, r".*upstream busy; stopped reading after \d+ errors for 5 blocks",
                 id="endless-error-items"),
    pytest.param(broken_stream, r"the stream failed: Event loop is closed", id="broken-stream"),
]


@pytest.mark.parametrize("case, said", CASES)
def test_a_wait_ends_with_what_it_waited_for(devnet, devnet_record, make_proxy, monkeypatch, tmp_path, case, said):
    assert re.fullmatch(said, case(devnet, devnet_record, make_proxy, monkeypatch, tmp_path))
