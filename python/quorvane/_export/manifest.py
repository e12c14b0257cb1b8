"""The dataset's manifest: what defines the dataset, which partitions are
complete (range, file, rows, the hashes of their first and last blocks) and
which failed with what error, and a following run's tail. It is the one record
of what a directory holds; part files it does not list are leftovers."""

from __future__ import annotations

import json
import re
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from .._cli.errors import CommandError
from .._dataset.partitions import PART_NAME, TAIL_NAME, Partition
from .atomic import write_atomically

MANIFEST_NAME = "_manifest.json"
# 2: part files carry block_hash; 3: and pool_factory; 4: and pool_id, hooks and fee (Uniswap V4).
VERSION = 4

# How the defining settings are named in messages: as the options that set them.
_OPTION_NAMES = {
    "chain_id": "chain id",
    "from_block": "--from-block",
    "to_block": "--to-block",
    "protocols": "--protocol",
    "pools": "--pool",
    "timestamps": "timestamps (--no-timestamps)",
    "usd": "USD values (--no-usd)",
    "format": "--format",
    "partition_blocks": "--partition-blocks",
    "factories": "--factory",
}


class UnreadableManifest(CommandError):
    """The manifest is there but says nothing this command can trust."""

    def __init__(self, message: str, reason: str) -> None:
        super().__init__(message)
        self.reason = reason


@dataclass
class Done:
    file: str
    rows: int
    # The partition's first and last block as they were when it was read (None
    # in datasets written before hashes were kept): a later run compares them
    # with the chain and fetches the partition again where they changed.
    first_hash: Optional[str] = None
    last_hash: Optional[str] = None


@dataclass
class Tail:
    """A following run's blocks after its last complete partition, final or
    not, in one file of their own."""

    part: Partition
    file: str
    rows: int


@dataclass
class Manifest:
    definition: dict
    done: dict[Partition, Done] = field(default_factory=dict)
    failed: dict[Partition, str] = field(default_factory=dict)
    tail: Optional[Tail] = None

    # ---------------------------------------------------------------- reading

    @classmethod
    def load(cls, directory: Path) -> Optional["Manifest"]:
        """The directory's manifest, None when it has none; UnreadableManifest
        when it has one that cannot be read or trusted."""
        path = directory / MANIFEST_NAME
        try:
            raw = path.read_bytes()
        except FileNotFoundError:
            return None
        except OSError as error:
            reason = error.strerror or str(error)
            raise UnreadableManifest(f"cannot read {path}: {reason}", reason) from None
        try:
            data = json.loads(raw.decode("utf-8"))
            version = data.get("version")
            if isinstance(version, int) and not isinstance(version, bool) and 0 < version < VERSION:
                reason = f"version {version}"
                raise UnreadableManifest(
                    f"{path} was written by an earlier quorvane, whose files lack columns this one writes;"
                    " use --overwrite to start over",
                    reason,
                )
            if version != VERSION:
                raise ValueError(f"version {data.get('version')!r}")
            manifest = cls(dict(data["dataset"]))
            for entry in data["partitions"]:
                part = Partition(int(entry["from_block"]), int(entry["to_block"]))
                manifest.done[part] = Done(
                    _part_file(part, entry["file"]),
                    int(entry["rows"]),
                    _hash(entry.get("first_block_hash")),
                    _hash(entry.get("last_block_hash")),
                )
            for entry in data["failed"]:
                manifest.failed[Partition(int(entry["from_block"]), int(entry["to_block"]))] = str(entry["error"])
            tail = data.get("tail")
            if tail is not None:
                part = Partition(int(tail["from_block"]), int(tail["to_block"]))
                manifest.tail = Tail(part, _part_file(part, tail["file"], TAIL_NAME), int(tail["rows"]))
        # RecursionError: JSON nested deeper than the parser goes.
        except (ValueError, KeyError, TypeError, AttributeError, RecursionError) as error:
            raise UnreadableManifest(
                f"{path} is not a manifest this command can read ({error}); use --overwrite to start over", str(error)
            ) from None
        return manifest

    def differences(self, definition: dict) -> list[str]:
        """One phrase per defining setting that differs, e.g. "--format: csv there, parquet now"."""
        out = []
        for key, now in definition.items():
            there = self.definition.get(key)
            if there != now:
                out.append(f"{_OPTION_NAMES.get(key, key)}: {_show(there)} there, {_show(now)} now")
        return out

    # ---------------------------------------------------------------- state

    def covering(self, part: Partition) -> Optional[Done]:
        """The completed partition holding all of part's blocks, if any. A run
        against a moving head may have completed a longer one before."""
        for done_part, done in self.done.items():
            if done_part.first == part.first and done_part.last >= part.last:
                return done
        return None

    def record_done(
        self, part: Partition, file: str, rows: int, hashes: tuple[Optional[str], Optional[str]] = (None, None)
    ) -> list[str]:
        """Marks part complete; returns the files of the shorter partitions it
        replaces (tails written when the head was lower), for removal."""
        replaced = []
        for old in [p for p in self.done if p.overlaps(part)]:
            if self.done[old].file != file:
                replaced.append(self.done[old].file)
            del self.done[old]
        self.done[part] = Done(file, rows, *hashes)
        for old in [p for p in self.failed if p.overlaps(part)]:
            del self.failed[old]
        return replaced

    def record_failed(self, part: Partition, error: str) -> None:
        self.failed[part] = error

    def forget(self, part: Partition) -> Optional[str]:
        """Drops a complete partition (no longer canonical); returns its file."""
        done = self.done.pop(part, None)
        return done.file if done is not None else None

    def files(self) -> set[str]:
        files = {done.file for done in self.done.values()}
        if self.tail is not None:
            files.add(self.tail.file)
        return files

    # ---------------------------------------------------------------- writing

    def to_json(self) -> dict:
        return {
            "version": VERSION,
            "dataset": self.definition,
            "partitions": [
                {
                    "from_block": p.first,
                    "to_block": p.last,
                    "file": d.file,
                    "rows": d.rows,
                    "first_block_hash": d.first_hash,
                    "last_block_hash": d.last_hash,
                }
                for p, d in sorted(self.done.items())
            ],
            "failed": [
                {"from_block": p.first, "to_block": p.last, "error": error} for p, error in sorted(self.failed.items())
            ],
            "tail": None
            if self.tail is None
            else {
                "from_block": self.tail.part.first,
                "to_block": self.tail.part.last,
                "file": self.tail.file,
                "rows": self.tail.rows,
            },
            "updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        }

    def save(self, directory: Path) -> None:
        path = directory / MANIFEST_NAME
        text = json.dumps(self.to_json(), indent=1) + "\n"
        try:
            write_atomically(path, lambda tmp: tmp.write_text(text, encoding="utf-8"))
        except OSError as error:
            raise CommandError(f"cannot write {path}: {error.strerror or error}") from None


def _part_file(part: Partition, file, pattern=PART_NAME) -> str:
    """file, when it is part's own file name. Files a manifest lists are
    replaced and removed later, so a path elsewhere, or the name of another
    file of the directory, must never be taken from it."""
    match = pattern.fullmatch(file) if isinstance(file, str) else None
    if match is None or (int(match[1]), int(match[2])) != (part.first, part.last):
        shown = repr(file) if len(repr(file)) <= 80 else repr(file)[:77] + "..."
        raise ValueError(f"partition {part.label()} lists the file {shown}, not its part file")
    return file


_HASH = re.compile(r"0x[0-9a-f]{64}")


def _hash(value) -> Optional[str]:
    if value is None:
        return None
    if not isinstance(value, str) or not _HASH.fullmatch(value):
        raise ValueError(f"a block hash that is not one: {str(value)[:80]!r}")
    return value


def _show(value) -> str:
    if isinstance(value, list):
        return ",".join(map(str, value)) if value else "(all)"
    if value is None:
        return "(unset)"
    return str(value)
