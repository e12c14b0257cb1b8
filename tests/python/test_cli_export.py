"""`quorvane export` end to end on the test chain: what it writes, how it resumes
after a kill or a failed partition, what it shows, and how it refuses."""

import csv
import json
import math
import re
import shutil
import signal

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from cli_support import (
    assert_consistent,
    dataset_files,
    manifest,
    run_cli,
    run_in_terminal,
    start_cli,
    stderr_lines,
    wait_for_partitions,
)
from bulk_rows import BULK_COLUMNS, assert_bulk_row, bulk_usd, expected_symbol, has_bytes32_token
from test_arrow_batches import EXPECTED_SCHEMA

from quorvane._export.manifest import VERSION as MANIFEST_VERSION

# The export's files: the streams' 28 columns, then the block's hash, the
# pool's confirmed factory and the V4 columns.
BULK_SCHEMA = (
    EXPECTED_SCHEMA.append(pa.field("block_hash", pa.string()))
    .append(pa.field("pool_factory", pa.string()))
    .append(pa.field("pool_id", pa.string()))
    .append(pa.field("hooks", pa.string()))
    .append(pa.field("fee", pa.uint32()))
)


# Small partitions, several at once, each fetched in one-block chunks that finish
# in any order: many files from the short devnet history.
SMALL = ["--partition-blocks", "5", "--jobs", "6", "--chunk-blocks", "1"]


def expected_in(record, first, last):
    return {(s["tx_hash"], s["log_index"]): s for s in record["swaps"] if first <= s["block_number"] <= last}


def export_range(record):
    # Starts a few swap-free blocks early, so one partition has no swap at all.
    return record["from_block"] - 6, record["to_block"]


def read_parts(out, fmt):
    """(file's block range, rows) per part file, rows as the format gives them back."""
    parts = []
    for name, span in sorted(dataset_files(out).items()):
        assert span is not None, f"stray file {name}"
        path = out / name
        if fmt == "parquet":
            table = pq.read_table(path)
            assert table.schema.names == BULK_COLUMNS
            rows = table.to_pylist()
        elif fmt == "csv":
            with open(path, newline="") as f:
                reader = csv.DictReader(f)
                assert reader.fieldnames == BULK_COLUMNS
                rows = list(reader)
        else:
            rows = [json.loads(line) for line in path.read_text().splitlines()]
            assert all(list(row) == BULK_COLUMNS for row in rows)
        parts.append((span, rows))
    return parts


def as_written(value, fmt):
    """A recorded value as the format writes it: CSV has text only, empty for null."""
    if fmt != "csv":
        return value
    return "" if value is None else str(value)


def assert_every_swap_once_in_its_partition(out, fmt, record, first, last):
    listed = assert_consistent(out)
    expected = expected_in(record, first, last)
    seen = []
    for (lo, hi), rows in read_parts(out, fmt):
        blocks = [int(r["block_number"]) for r in rows]
        assert all(lo <= b <= hi for b in blocks), f"rows outside partition {lo}..{hi}: {blocks}"
        order = [(int(r["block_number"]), int(r["log_index"])) for r in rows]
        assert order == sorted(order), "rows of a part are in (block, log index) order"
        assert next(p["rows"] for p in listed["partitions"] if p["from_block"] == lo) == len(rows)
        for row in rows:
            key = (row["tx_hash"], int(row["log_index"]))
            want = expected[key]
            if fmt == "parquet":
                assert_bulk_row(row, want, record)
            else:
                for column in ("block_number", "block_timestamp", "dex_protocol", "pool_address",
                               "token_bought_amount_raw", "token_sold_amount_raw", "tx_from", "tx_to"):
                    assert row[column] == as_written(want[column], fmt), (column, key)
                assert row["token0_symbol"] == as_written(expected_symbol(want, "token0", record), fmt), key
                usd = bulk_usd(want)["value_usd"]
                if not has_bytes32_token(want, record) and usd is not None:
                    assert math.isclose(float(row["value_usd"]), usd, rel_tol=1e-12)
            seen.append(key)
    assert sorted(seen) == sorted(expected), "every swap of the range exactly once"
    return listed


@pytest.fixture(scope="module")
def parquet_export(devnet, devnet_record, tmp_path_factory):
    """The whole swap history exported once as Parquet; tests only read it."""
    out = tmp_path_factory.mktemp("export") / "swaps"
    first, last = export_range(devnet_record)
    args = ["export", "--rpc", devnet.url, "--from-block", first, "--to-block", last, "--out", out, *SMALL]
    done = run_cli(*args, cwd=out.parent)
    assert done.returncode == 0, done.stderr
    return out, args, done


def test_parquet_export_holds_every_swap_once_in_its_partition(parquet_export, devnet, devnet_record):
    out, _, done = parquet_export
    first, last = export_range(devnet_record)
    listed = assert_every_swap_once_in_its_partition(out, "parquet", devnet_record, first, last)
    assert listed["dataset"] == {
        "chain_id": 1, "from_block": first, "to_block": last, "protocols": ["uniswap_v2", "uniswap_v3", "uniswap_v4"],
        "pools": [], "timestamps": True, "usd": True, "format": "parquet", "partition_blocks": 5, "factories": None,
    }
    assert listed["failed"] == []
    spans = [(p["from_block"], p["to_block"]) for p in listed["partitions"]]
    assert spans[0] == (first, first - first % 5 + 4) and spans[-1][1] == last
    assert all(b[0] == a[1] + 1 and b[0] % 5 == 0 for a, b in zip(spans, spans[1:])), "aligned, contiguous"
    assert any(p["rows"] == 0 for p in listed["partitions"]), "a swap-free partition is a file of its own"
    for part in listed["partitions"]:
        # Types and nullability too, the swap-free partition's included.
        assert pq.read_schema(out / part["file"]).equals(BULK_SCHEMA), part["file"]
        metadata = pq.ParquetFile(out / part["file"]).metadata
        if metadata.num_row_groups:
            assert metadata.row_group(0).column(0).compression == "ZSTD"
    assert f"done in" in done.stderr and f"{len(devnet_record['swaps'])} swaps written" in done.stderr


def test_polars_and_duckdb_read_the_dataset(parquet_export, devnet_record):
    import duckdb
    import polars as pl

    out, _, _ = parquet_export
    counts, usd = {}, {}
    for s in devnet_record["swaps"]:
        counts[s["pool_address"]] = counts.get(s["pool_address"], 0) + 1
        if not s["symbol_failure"]:
            usd[s["pool_address"]] = usd.get(s["pool_address"], 0.0) + (bulk_usd(s)["value_usd"] or 0.0)

    by_polars = (
        pl.scan_parquet(f"{out}/*.parquet")
        .group_by("pool_address")
        .agg(pl.len().alias("swaps"), pl.col("value_usd").fill_null(0.0).sum().alias("usd"))
        .collect()
    )
    by_duckdb = duckdb.sql(
        f"SELECT pool_address, count(*) AS swaps, sum(coalesce(value_usd, 0)) AS usd "
        f"FROM read_parquet('{out}/*.parquet') GROUP BY pool_address"
    ).fetchall()
    for rows in (by_polars.rows(), by_duckdb):
        assert {pool: n for pool, n, _ in rows} == counts
        for pool, _, total in rows:
            if pool in usd:
                assert math.isclose(total, usd[pool], rel_tol=1e-9), pool
    assert duckdb.sql(f"SELECT DISTINCT typeof(block_number) FROM read_parquet('{out}/*.parquet')").fetchall() == [
        ("UBIGINT",)
    ]


def test_rerun_fetches_nothing_and_other_settings_are_refused(parquet_export, devnet):
    out, args, _ = parquet_export
    before = {p.name: (p.stat().st_ino, p.stat().st_mtime_ns) for p in out.iterdir() if p.name != "_manifest.json"}
    parts = len(manifest(out)["partitions"])

    again = run_cli(*args, cwd=out.parent)
    assert again.returncode == 0, again.stderr
    assert f"0 swaps written in 0 partition(s); {parts} partition(s) already there, 0 failed" in again.stderr
    other = run_cli(*args, "--format", "csv", "--no-usd", cwd=out.parent)
    assert other.returncode == 1
    assert stderr_lines(other.stderr) == [
        f"quorvane: error: {out} holds an export made with other settings (USD values (--no-usd): True there, "
        "False now; --format: parquet there, csv now); use --overwrite to start over, or another --out directory"
    ]
    after = {p.name: (p.stat().st_ino, p.stat().st_mtime_ns) for p in out.iterdir() if p.name != "_manifest.json"}
    assert after == before, "no part file was written again"


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_text_formats_hold_every_swap_once(devnet, devnet_record, tmp_path, fmt):
    first, last = export_range(devnet_record)
    out = tmp_path / fmt
    done = run_cli("export", "--rpc", devnet.url, "--from-block", first, "--to-block", last, "--out", out,
                   "--format", fmt, *SMALL, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert all(name.endswith("." + fmt) for name in dataset_files(out))
    assert_every_swap_once_in_its_partition(out, fmt, devnet_record, first, last)


def test_overwrite_starts_over(devnet, devnet_record, tmp_path):
    first = devnet_record["from_block"]
    out = tmp_path / "ds"
    common = ["export", "--rpc", devnet.url, "--from-block", first, "--to-block", first + 3, "--out", out]
    assert run_cli(*common, "--partition-blocks", "2", "--no-usd", cwd=tmp_path).returncode == 0
    (out / "notes.txt").write_text("not the command's")
    done = run_cli(*common, "--partition-blocks", "10", "--overwrite", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    listed = manifest(out)
    assert listed["dataset"]["partition_blocks"] == 10 and listed["dataset"]["usd"] is True
    assert (out / "notes.txt").exists(), "only the dataset's own files are removed"
    (out / "notes.txt").unlink()
    assert_every_swap_once_in_its_partition(out, "parquet", devnet_record, first, first + 3)


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGKILL], ids=["sigint", "sigkill"])
def test_killed_export_resumes_without_loss_or_duplicates(devnet, devnet_record, make_proxy, tmp_path, how):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", latency_ms=300)  # keeps the run going long enough to be stopped
    first, last = export_range(devnet_record)
    out = tmp_path / "ds"
    range_args = ["--from-block", first, "--to-block", last, "--out", out, "--partition-blocks", "2"]
    process = start_cli("export", "--rpc", proxy.url, *range_args, "--jobs", "1", "--chunk-blocks", "1",
                        cwd=tmp_path)
    try:
        wait_for_partitions(out, process, 2)
        process.send_signal(how)
        _, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    written = len(manifest(out)["partitions"])
    if how == signal.SIGINT:
        assert process.returncode == 130, stderr
        assert "Traceback" not in stderr
        assert stderr_lines(stderr)[-1].startswith("quorvane: interrupted after ")
        assert_consistent(out)
    else:
        assert process.returncode == -signal.SIGKILL
        # What a kill in the middle of a write leaves: a temporary file, and a
        # finished part file the manifest never got to list.
        (out / f".swaps_{first:011d}_{first + 1:011d}.parquet.4242-a1b2c3.tmp").write_bytes(b"PAR1 half")
        (out / "swaps_00000000000_00000000001.parquet").write_bytes(b"PAR1 unlisted")
    assert written >= 2

    resumed = run_cli("export", "--rpc", devnet.url, *range_args, "--jobs", "6", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert f"{written} partition(s) already there, 0 failed" in resumed.stderr
    if how == signal.SIGKILL:
        assert "removed 2 unfinished file(s) of an interrupted run" in resumed.stderr
    assert_every_swap_once_in_its_partition(out, "parquet", devnet_record, first, last)


def test_failed_partition_is_recorded_then_retried(devnet, devnet_record, make_proxy, tmp_path):
    first = devnet_record["from_block"] - devnet_record["from_block"] % 5 + 5
    last = first + 9
    proxy = make_proxy()
    # Every log request of the second partition is refused for good.
    proxy.set_rule("eth_getLogs", match={"fromBlock": first + 5},
                   jsonrpc_error={"code": -32701, "message": "Please specify an address in your request"})
    out = tmp_path / "ds"
    range_args = ["--from-block", first, "--to-block", last, "--out", out, "--partition-blocks", "5"]
    failed = run_cli("export", "--rpc", proxy.url, *range_args, cwd=tmp_path)
    assert failed.returncode == 1
    lines = stderr_lines(failed.stderr)
    assert "Traceback" not in failed.stderr
    assert lines[-1] == "quorvane: error: 1 partition(s) failed; run the same command again to retry them"
    assert any(line.startswith(f"quorvane: failed: blocks {first + 5}..{last}: Error in stream: Error fetching logs")
               for line in lines), lines
    listed = assert_consistent(out)
    assert [(p["from_block"], p["to_block"]) for p in listed["partitions"]] == [(first, first + 4)]
    assert [(f["from_block"], f["to_block"]) for f in listed["failed"]] == [(first + 5, last)]
    assert "32701" in listed["failed"][0]["error"]

    retried = run_cli("export", "--rpc", devnet.url, *range_args, cwd=tmp_path)
    assert retried.returncode == 0, retried.stderr
    assert "1 partition(s) already there, 0 failed" in retried.stderr
    listed = assert_every_swap_once_in_its_partition(out, "parquet", devnet_record, first, last)
    assert listed["failed"] == []


def test_latest_stays_behind_the_head_and_later_runs_extend(devnet, devnet_record, tmp_path):
    head = int(devnet.rpc("eth_blockNumber", []), 16)
    first = head - 7
    out = tmp_path / "ds"
    args = ["export", "--rpc", devnet.url, "--from-block", first, "--to-block", "latest", "--out", out,
            "--partition-blocks", "5"]
    behind = run_cli(*args, "--confirmations", "5", cwd=tmp_path)
    assert behind.returncode == 0, behind.stderr
    assert f"blocks {first}..{head - 5} of chain 1 (head {head})" in behind.stderr
    assert_every_swap_once_in_its_partition(out, "parquet", devnet_record, first, head - 5)

    # Up to the head now: the short tail partition is replaced by a full one.
    extended = run_cli(*args, "--confirmations", "0", cwd=tmp_path)
    assert extended.returncode == 0, extended.stderr
    listed = assert_every_swap_once_in_its_partition(out, "parquet", devnet_record, first, head)
    assert listed["partitions"][-1]["to_block"] == head
    assert listed["dataset"]["to_block"] == "latest"


@pytest.mark.parametrize("where", ["terminal", "pipe", "quiet"])
def test_progress_display(devnet, devnet_record, tmp_path, where):
    first = devnet_record["from_block"]
    out = tmp_path / "ds"
    args = ["export", "--rpc", devnet.url, "--from-block", first, "--to-block", first + 3, "--out", out,
            "--partition-blocks", "2"]
    swaps = len(expected_in(devnet_record, first, first + 3))
    if where == "terminal":
        status, shown = run_in_terminal(*args, cwd=tmp_path)
        assert status == 0, shown
        assert "\x1b[" in shown, "drawn with terminal control sequences"
        assert "━" in shown, "a bar"
        for part in ("/4 blocks", "swaps/s", "ETA", "errors", f"4/4 blocks, {swaps} swaps"):
            assert part in shown, part
        assert f"done in" in shown
        return
    done = run_cli(*args, *(["--quiet"] if where == "quiet" else []), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert manifest(out)["partitions"], "the export itself ran"
    if where == "quiet":
        assert done.stderr == "" and done.stdout == ""
        return
    assert "\x1b" not in done.stderr
    lines = stderr_lines(done.stderr)
    assert all(line.startswith("quorvane: ") for line in lines), lines
    assert lines[0] == f"quorvane: blocks {first}..{first + 3} of chain 1 (head {devnet_record['to_block']}) in " \
                       f"{len(manifest(out)['partitions'])} partition(s), parquet files in {out}"
    assert lines[-1].startswith("quorvane: done in ") and f"{swaps} swaps written" in lines[-1]


ERROR_CASES = {
    "from_after_to": (["--from-block", "10", "--to-block", "5"], 2, "--from-block 10 is after --to-block 5"),
    "bad_pool": (["--pool", "0x123"], 2, "--pool 0x123 is not an address (0x and 40 hexadecimal digits)"),
    "unknown_protocol": (["--protocol", "sushiswap"], 2, "argument --protocol: invalid choice: 'sushiswap'"),
    "bad_format": (["--format", "xml"], 2, "argument --format: invalid choice: 'xml'"),
    "bad_block": (["--to-block", "soon"], 2, "argument --to-block: not a block number: soon"),
    "missing_out": (["--out", None], 2, "the following arguments are required: --out"),
    "unreachable": (["--rpc", "http://user:secret@127.0.0.1:1/key0123456789abcdefghij"], 1,
                    "no endpoint answered (http://127.0.0.1:1/<masked-"),
    "wrong_chain": (["--chain-id", "5"], 1, "the endpoints serve chain id 1, not the --chain-id 5 asked for"),
    "unwritable_dir": (["--out", "{file}/out"], 1, "cannot write to {file}/out: Not a directory"),
    "past_head": (["--to-block", "99999999"], 1, "--to-block 99999999 is past the chain head"),
    "nothing_yet": (["--from-block", "99999999", "--to-block", "latest"], 1, "nothing to export yet: --from-block"),
}


@pytest.mark.parametrize("case", list(ERROR_CASES))
def test_errors_are_one_line_and_non_zero(devnet, devnet_record, tmp_path, case):
    changes, status, message = ERROR_CASES[case]
    file = tmp_path / "a-file"
    file.write_text("")
    args = {"--rpc": devnet.url, "--from-block": str(devnet_record["from_block"]),
            "--to-block": str(devnet_record["to_block"]), "--out": str(tmp_path / "out")}
    for option, value in zip(changes[::2], changes[1::2]):
        if value is None:
            del args[option]
        else:
            args[option] = value.replace("{file}", str(file))
    argv = ["export", "--quiet"]
    for option, value in args.items():
        argv += [option, value]
    done = run_cli(*argv, cwd=tmp_path)
    assert done.returncode == status
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quorvane: error: "), done.stderr
    assert message.replace("{file}", str(file)) in lines[0]
    assert "secret" not in lines[0] and "key0123" not in lines[0]
    assert done.stdout == ""
    assert not (tmp_path / "out").exists(), "a run that could not start leaves no directory"


# ---------------------------------------------------------------- what the directory holds
# The output directory may hold anything: a manifest edited by hand or naming
# files elsewhere, part-named files of no run, sub-directories with the names
# of the command's files, a manifest that is not JSON. The command removes
# only its own files, never a directory, and refuses in one line what it
# cannot trust.

MANIFEST = "_manifest.json"


def part_name(first, last):
    return f"swaps_{first:011d}_{last:011d}.parquet"


def temp_name(first, last):
    return f".{part_name(first, last)}.4242-a1b2c3.tmp"


def write_manifest(out, first, last, partitions):
    """A manifest as the command writes it for `--from-block first --to-block
    last --partition-blocks 4` on the devnet, listing these partitions."""
    definition = {"chain_id": 1, "from_block": first, "to_block": last, "protocols": ["uniswap_v2", "uniswap_v3", "uniswap_v4"],
                  "pools": [], "timestamps": True, "usd": True, "format": "parquet", "partition_blocks": 4,
                  "factories": None}
    (out / MANIFEST).write_text(json.dumps({"version": MANIFEST_VERSION, "dataset": definition, "partitions": partitions,
                                            "failed": [], "updated_at": "2026-01-01T00:00:00Z"}))


def listing_file(file):
    """A manifest listing a shorter first partition in `file`: the run replaces
    that partition, and used to remove `file` wherever it named."""
    def setup(out, first, last):
        named = file.format(victim=out.parent / "victim.parquet")
        write_manifest(out, first, last, [{"from_block": first, "to_block": first + 1, "file": named, "rows": 0}])
    return setup


def stray_files(out, first, last):
    (out / part_name(first, last)).write_bytes(b"someone else's")
    (out / temp_name(first, last)).write_bytes(b"someone else's too")


def part_named_directory(out, first, last):
    write_manifest(out, first, last, [])
    (out / part_name(first, last)).mkdir()
    (out / part_name(first, last) / "inside.txt").write_text("kept")


def temp_named_directory(out, first, last):
    write_manifest(out, first, last, [])
    (out / temp_name(first, last)).mkdir()
    (out / temp_name(first, last) / "inside.txt").write_text("kept")


def manifest_directory(out, first, last):
    (out / MANIFEST).mkdir()
    (out / MANIFEST / "inside.txt").write_text("kept")


def broken_manifest(with_part):
    def setup(out, first, last):
        (out / MANIFEST).write_text('{"version": 2, "dataset": {"chain_')
        if with_part:
            (out / part_name(first, last)).write_bytes(b"PAR1 torn")
    return setup


def shorter_tail(out, first, last):
    """What a run against a lower head leaves: its last partition cut short."""
    listing_file(part_name(first, first + 1))(out, first, last)
    (out / part_name(first, first + 1)).write_bytes(b"PAR1 tail of a lower head")


def earlier_manifest(version):
    """A dataset of an earlier quorvane, whose part files lack block_hash (1),
    pool_factory (2) or the V4 columns (3)."""
    def setup(out, first, last):
        write_manifest(out, first, last, [{"from_block": first, "to_block": last, "file": part_name(first, last), "rows": 1}])
        manifest = json.loads((out / MANIFEST).read_text())
        manifest["version"] = version
        (out / MANIFEST).write_text(json.dumps(manifest))
        (out / part_name(first, last)).write_bytes(b"PAR1 older columns")
    return setup


def binary_manifest(out, first, last):
    (out / MANIFEST).write_bytes(b"\xff\xfe\x00\x81 not text")


NOT_READABLE = "{out}/_manifest.json is not a manifest this command can read ("
# id: (setup, --overwrite, the error line's start ("..." for any text) or None
# for a run that succeeds, paths under tmp_path that must come through unchanged)
FILE_CASES = {
    "manifest-names-absolute-path": (listing_file("{victim}"), False,
                                     NOT_READABLE + "partition {first}..{second} lists the file '{victim}'",
                                     ["victim.parquet", "ds/notes.txt"]),
    "manifest-names-parent-path": (listing_file("../victim.parquet"), False,
                                   NOT_READABLE + "partition {first}..{second} lists the file '../victim.parquet'",
                                   ["victim.parquet", "ds/notes.txt"]),
    "manifest-names-other-file": (listing_file("notes.txt"), False,
                                  NOT_READABLE + "partition {first}..{second} lists the file 'notes.txt'",
                                  ["ds/notes.txt"]),
    "stray-files-without-manifest": (stray_files, False,
                                     "{out} holds files named as an export's (.swaps_{first:011d}_",
                                     ["ds/{part}", "ds/{temp}"]),
    "stray-files-without-manifest-overwrite": (stray_files, True, None, ["ds/notes.txt"]),
    "part-named-directory": (part_named_directory, False, "{out}/{part} is a directory, where the export keeps",
                             ["ds/{part}"]),
    "part-named-directory-overwrite": (part_named_directory, True, "{out}/{part} is a directory, where the export",
                                       ["ds/{part}"]),
    "temp-named-directory-overwrite": (temp_named_directory, True, None, ["ds/{temp}", "ds/notes.txt"]),
    "manifest-is-a-directory-overwrite": (manifest_directory, True, "{out}/_manifest.json is a directory",
                                          ["ds/_manifest.json"]),
    "broken-manifest-overwrite": (broken_manifest(with_part=True), True, None, ["ds/notes.txt"]),
    "broken-manifest-alone-overwrite": (broken_manifest(with_part=False), True,
                                        NOT_READABLE + "...) and no part file is beside it",
                                        ["ds/_manifest.json", "ds/notes.txt"]),
    "manifest-lists-shorter-tail": (shorter_tail, False, None, ["ds/notes.txt"]),
    "binary-manifest": (binary_manifest, False, NOT_READABLE + "'utf-8' codec can't decode",
                        ["ds/_manifest.json"]),
    "earlier-version-manifest": (earlier_manifest(1), False,
                                 "{out}/_manifest.json was written by an earlier quorvane, whose files lack columns",
                                 ["ds/_manifest.json", "ds/{part}"]),
    "previous-version-manifest": (earlier_manifest(MANIFEST_VERSION - 1), False,
                                  "{out}/_manifest.json was written by an earlier quorvane, whose files lack columns",
                                  ["ds/_manifest.json", "ds/{part}"]),
    "earlier-version-manifest-overwrite": (earlier_manifest(1), True, None, ["ds/notes.txt"]),
}


def snapshot(path):
    """Everything under path (or the file itself), contents included."""
    if path.is_dir():
        return sorted((str(p.relative_to(path)), p.is_dir() or p.read_bytes()) for p in path.rglob("*"))
    return path.read_bytes()


@pytest.mark.parametrize("case", list(FILE_CASES))
def test_the_directory_is_never_trusted_blindly(devnet, devnet_record, tmp_path, case):
    setup, overwrite, error, kept = FILE_CASES[case]
    # One aligned partition of four blocks, holding swaps.
    first = devnet_record["from_block"] // 4 * 4
    last = first + 3
    out = tmp_path / "ds"
    out.mkdir()
    (out / "notes.txt").write_text("the user's")
    victim = tmp_path / "victim.parquet"
    victim.write_bytes(b"PAR1 not the command's")
    names = {"out": out, "victim": victim, "first": first, "second": first + 1, "part": part_name(first, last),
             "temp": temp_name(first, last)}
    setup(out, first, last)
    kept = {path: snapshot(path) for path in (tmp_path / name.format(**names) for name in kept)}

    done = run_cli("export", "--quiet", "--rpc", devnet.url, "--from-block", first, "--to-block", last,
                   "--partition-blocks", 4, "--out", out, *(["--overwrite"] if overwrite else []), cwd=tmp_path)

    assert "Traceback" not in done.stderr, done.stderr
    for path, before in kept.items():
        assert path.exists() and snapshot(path) == before, f"{path} was changed or removed"
    if error is not None:
        assert done.returncode == 1, done.stderr
        lines = stderr_lines(done.stderr)
        pattern = ".*".join(re.escape(piece) for piece in ("quorvane: error: " + error.format(**names)).split("..."))
        assert len(lines) == 1 and re.match(pattern, lines[0]), lines
        return
    assert done.returncode == 0 and done.stderr == "", done.stderr
    for path in kept:
        if path.parent == out:
            shutil.rmtree(path) if path.is_dir() else path.unlink()
    listed = assert_every_swap_once_in_its_partition(out, "parquet", devnet_record, first, last)
    assert [(p["from_block"], p["to_block"]) for p in listed["partitions"]] == [(first, last)]
