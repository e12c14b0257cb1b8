"""The output directory: created if missing, checked for writing, locked for
the run, and cleared of what an earlier run left unfinished.

Only files named as the command names them (part files, a following run's
tail, temporaries and the manifest) are ever removed, and only from a directory the command recognises
as a dataset; never a sub-directory, whatever its name."""

from __future__ import annotations

import fcntl
import os
import tempfile
from pathlib import Path

from .._cli.errors import CommandError
from .._dataset.partitions import PART_NAME, TAIL_NAME
from .atomic import TEMP_NAME
from .manifest import MANIFEST_NAME


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _export_name(name: str) -> bool:
    return bool(PART_NAME.fullmatch(name) or TAIL_NAME.fullmatch(name))


class OutputDirectory:
    def __init__(self, path: Path) -> None:
        self.path = path
        self._lock_fd = None
        self._created = False

    def open(self) -> None:
        """Creates the directory, checks that files can be written in it and
        takes its lock, so two runs never write the same partition."""
        try:
            self._created = not self.path.exists()
            self.path.mkdir(parents=True, exist_ok=True)
            if not self.path.is_dir():
                raise NotADirectoryError(20, "Not a directory")
            with tempfile.NamedTemporaryFile(dir=self.path, prefix=".quorvane-probe-"):
                pass
        except OSError as error:
            raise CommandError(f"cannot write to {self.path}: {_reason(error)}") from None
        fd = os.open(self.path, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise CommandError(f"another quorvane export is writing to {self.path}") from None
        self._lock_fd = fd  # released when the process ends, however it ends

    def discard_if_unused(self) -> None:
        """A run that stops before writing anything leaves no directory it made."""
        if self._created:
            try:
                self.path.rmdir()
            except OSError:
                pass

    def refuse_directories(self) -> None:
        """A sub-directory where a part file or the manifest would go: the
        command could neither write there nor remove it, and dataset readers
        globbing the part files would trip over it."""
        for entry in sorted(self.path.iterdir()):
            if (entry.name == MANIFEST_NAME or _export_name(entry.name)) and entry.is_dir():
                raise CommandError(
                    f"{entry} is a directory, where the export keeps a file of that name; "
                    "move it away, or use another --out directory"
                )

    def _export_files(self) -> list[Path]:
        """The part and temporary files in the directory, sorted by name."""
        return sorted(
            entry for entry in self.path.iterdir()
            if (_export_name(entry.name) or TEMP_NAME.fullmatch(entry.name)) and not entry.is_dir()
        )

    def export_file_names(self) -> list[str]:
        return [entry.name for entry in self._export_files()]

    def remove_dataset(self) -> None:
        """--overwrite: removes the manifest and every part or temporary file,
        and nothing else."""
        manifest = self.path / MANIFEST_NAME
        for entry in self._export_files() + ([manifest] if manifest.is_file() else []):
            self._remove(entry)

    def remove_leftovers(self, listed: set[str]) -> list[str]:
        """Removes temporary files and part files the manifest does not list
        (written by a run killed before it could record them); returns their names."""
        removed = []
        for entry in self._export_files():
            if entry.name not in listed:
                self._remove(entry)
                removed.append(entry.name)
        return removed

    def _remove(self, entry: Path) -> None:
        try:
            entry.unlink(missing_ok=True)
        except OSError as error:
            raise CommandError(f"cannot remove {entry}: {_reason(error)}") from None
