"""The swap columns every partition holds, also when it has no swap: those of
the extension's bulk path, read once from an empty batch of it, so that the
columns are declared in one place."""

from __future__ import annotations

import pyarrow as pa

from .. import _quorvane

SWAP_SCHEMA: pa.Schema = _quorvane._bulk_empty_batch().schema
