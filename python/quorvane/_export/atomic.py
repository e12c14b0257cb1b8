"""Files that appear whole or not at all: written under a temporary name in
their own directory, flushed to disk, then renamed over the final name."""

from __future__ import annotations

import os
import re
import secrets
from pathlib import Path
from typing import Callable

# ".{final name}.{pid}-{random}.tmp": hidden from dataset readers, recognisable
# so that a later run can remove what a killed one left behind.
TEMP_NAME = re.compile(r"\..+\.\d+-[0-9a-f]{6}\.tmp")


def _fsync_path(path: Path, flags: int = os.O_RDONLY) -> None:
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomically(path: Path, write: Callable[[Path], None]) -> None:
    """Calls write(temporary path), then puts the result in place."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}-{secrets.token_hex(3)}.tmp")
    try:
        write(temporary)
        _fsync_path(temporary)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    # The rename itself must survive a crash too.
    _fsync_path(path.parent)

