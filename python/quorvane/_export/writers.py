"""Part file writers, one per output format. Each gets a whole partition as a
table already in (block_number, log_index) order."""

from __future__ import annotations

import json
import math
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq


def _parquet(table: pa.Table, path: Path) -> None:
    pq.write_table(table, path, compression="zstd")


def _csv(table: pa.Table, path: Path) -> None:
    pa_csv.write_csv(table, path)  # header line, empty field for null


def _json_value(value):
    # JSON has no NaN or infinity.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _jsonl(table: pa.Table, path: Path) -> None:
    with open(path, "w", encoding="utf-8") as out:
        for batch in table.to_batches(max_chunksize=10_000):
            for row in batch.to_pylist():
                out.write(json.dumps({k: _json_value(v) for k, v in row.items()}, separators=(",", ":")))
                out.write("\n")


WRITERS = {"parquet": _parquet, "csv": _csv, "jsonl": _jsonl}


def write_part(table: pa.Table, path: Path, fmt: str) -> None:
    WRITERS[fmt](table, path)
