"""`quorvane export --follow` keeping a dataset up to the head while blocks
arrive and are replaced, killed at random points and run again. On a devnet of
its own, since the tests mine and roll back blocks."""

import random
import re
import signal
import threading
import time
import urllib.request

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from tests.devnet.bulk import V2_SWAP_TOPIC, V3_SWAP_TOPIC
from tests.devnet.devnet import Devnet
from tests.devnet.miner import Miner
from tests.python.cli_support import manifest, run_cli, start_cli

TAIL = re.compile(r"swaps_(\d{11})_(\d{11})\.tail\.parquet")
PART = re.compile(r"swaps_(\d{11})_(\d{11})\.parquet")


@pytest.fixture(scope="module")
def chain():
    net = Devnet.start(chain_id=1)
    yield net
    net.stop()


def head(net):
    return int(net.rpc("eth_blockNumber", []), 16)


def swaps_on_chain(net, first, last):
    logs = net.rpc("eth_getLogs", [{"fromBlock": hex(first), "toBlock": hex(last),
                                    "topics": [[V2_SWAP_TOPIC, V3_SWAP_TOPIC]]}])  # fmt: skip
    return sorted((log["transactionHash"], int(log["logIndex"], 16)) for log in logs)


def listed(out):
    """The manifest, once it can be read."""
    for _ in range(100):
        try:
            return manifest(out)
        except (FileNotFoundError, ValueError):
            time.sleep(0.05)
    raise AssertionError("no readable manifest")


def covered_to(m):
    ends = [p["to_block"] for p in m["partitions"]]
    if m.get("tail"):
        ends.append(m["tail"]["to_block"])
    return max(ends, default=-1)


def assert_consistent(out, allow_leftovers=False):
    """Exactly the files the manifest lists (after a kill: also leftovers the
    next run removes), partitions and tail adjacent, no block twice."""
    m = listed(out)
    files = {p["file"] for p in m["partitions"]} | ({m["tail"]["file"]} if m.get("tail") else set())
    present = {e.name for e in out.iterdir() if e.name != "_manifest.json"}
    assert files <= present, f"listed but missing: {files - present}"
    if not allow_leftovers:
        assert present == files, f"not listed: {present - files}"
    spans = sorted((p["from_block"], p["to_block"]) for p in m["partitions"])
    if m.get("tail"):
        spans.append((m["tail"]["from_block"], m["tail"]["to_block"]))
        assert TAIL.fullmatch(m["tail"]["file"])
    for (_, last), (first, _) in zip(spans, spans[1:]):
        assert first == last + 1, (spans[-6:], m["failed"], m.get("tail"))
    for p in m["partitions"]:
        assert re.fullmatch(r"0x[0-9a-f]{64}", p["first_block_hash"] or "") and p["last_block_hash"], p
    return m


def dataset_keys(out, m):
    files = [p["file"] for p in m["partitions"]] + ([m["tail"]["file"]] if m.get("tail") else [])
    tables = [pq.read_table(out / name) for name in files]
    table = pa.concat_tables(tables) if tables else None
    if table is None:
        return []
    return sorted(zip(table["tx_hash"].to_pylist(), table["log_index"].to_pylist()))


def wait_until(what, timeout, run=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if run is not None and run.poll() is not None:
            raise AssertionError(f"the export ended: {run.text()}")
        if what():
            return
        time.sleep(0.1)
    raise AssertionError(f"not within {timeout} s")


class Export:
    """The command in a process of its own, its standard error read as it comes."""

    def __init__(self, *args, cwd):
        self.process = start_cli(*args, cwd=cwd)
        self.lines: list[str] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)

    def text(self) -> str:
        self._reader.join(timeout=30)
        return "".join(self.lines)

    def said(self, words: str) -> bool:
        return any(words in line for line in self.lines)

    def poll(self):
        return self.process.poll()


def test_follow_killed_at_random_points_ends_equal_to_the_chain(chain, tmp_path):
    first = chain.record["from_block"]
    out = tmp_path / "ds"
    args = ["export", "--rpc", chain.url, "--from-block", first, "--to-block", "latest", "--out", out,
            "--partition-blocks", "5", "--confirmations", "2", "--follow", "--poll-interval", "0.2"]  # fmt: skip
    pick = random.Random(5)
    miner = Miner(chain, seed=11, interval=0.3)
    runs = []
    try:
        runs.append(Export(*args, cwd=tmp_path))
        wait_until(lambda: (out / "_manifest.json").exists() and covered_to(listed(out)) >= head(chain) - 2, 120,
                   runs[-1])  # fmt: skip
        miner.start()
        for round in range(3):
            time.sleep(pick.uniform(0.5, 2.5))
            runs[-1].process.kill()
            runs[-1].process.wait(timeout=30)
            assert_consistent(out, allow_leftovers=True)
            if round == 1:
                # While nothing follows, the chain replaces blocks a written
                # partition holds: the next run must fetch it again.
                m = listed(out)
                newest = max(m["partitions"], key=lambda p: p["to_block"])
                miner.replace_from(newest["to_block"])
            runs.append(Export(*args, cwd=tmp_path))
        miner.stop()
        target = head(chain)
        last = runs[-1]
        wait_until(lambda: last.said("following the head") and covered_to(listed(out)) >= target, 120, last)
        last.process.send_signal(signal.SIGINT)
        last.process.wait(timeout=60)
        stderr = last.text()
        assert last.process.returncode == 130, stderr
        assert "Traceback" not in stderr
        assert "stopped following after" in stderr
    finally:
        if miner.is_alive():
            miner.stop()
        for run in runs:
            if run.poll() is None:
                run.process.kill()
                run.process.wait()
    m = assert_consistent(out)
    assert dataset_keys(out, m) == swaps_on_chain(chain, first, covered_to(m))
    # The replaced partition was noticed and fetched again by the run after the rollback.
    assert runs[2].said("are no longer on the chain (a reorganisation): fetching them again"), runs[2].text()
    # Partitions sit --confirmations below the head at least; the rest is the tail.
    assert max(p["to_block"] for p in m["partitions"]) <= target - 2


def test_follow_serves_metrics_and_refuses_what_it_cannot_do(chain, tmp_path):
    first = chain.record["from_block"]
    out = tmp_path / "ds"
    port = _free_port()
    run = Export("export", "--rpc", chain.url, "--from-block", first, "--to-block", "latest", "--out", out,
                 "--partition-blocks", "10", "--follow", "--poll-interval", "0.2", "--metrics-port", port,
                 cwd=tmp_path)  # fmt: skip
    try:
        wait_until(lambda: run.said("following the head"), 120, run)
        text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
        assert "quorvane_head_lag_blocks" in text and "quorvane_reorgs_total" in text
        assert "quorvane_endpoint_requests_total{endpoint=" in text
    finally:
        run.process.send_signal(signal.SIGINT)
        run.process.wait(timeout=60)

    for extra, message in (
        (["--to-block", "100000"], "--follow keeps a dataset up to the head: give --to-block latest"),
        (["--to-block", "latest", "--workers", "2"], "--follow runs on this machine"),
    ):
        done = run_cli("export", "--rpc", chain.url, "--from-block", first, "--out", tmp_path / "x", "--follow",
                       *extra, cwd=tmp_path)  # fmt: skip
        assert done.returncode == 2 and message in done.stderr, done.stderr


def _free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
