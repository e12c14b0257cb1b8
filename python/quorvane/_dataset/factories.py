"""The factories= choice of the export and the Dask reader: checked once,
before any partition starts, so that a mistake is one message rather than a
failure of every partition."""

from __future__ import annotations

import re
from typing import Optional, Sequence, Union

# The word for the chain preset's canonical Uniswap V2 and V3 factories (the
# same as quorvane.bulk's; not imported from there, which loads pyarrow: the
# command's options are read before anything needs it).
UNISWAP_FACTORIES = "uniswap"
_ADDRESS = re.compile(r"0x[0-9a-fA-F]{40}")


def normalize(factories: Union[str, Sequence[str], None], what: str = "factory") -> Optional[tuple[str, ...]]:
    """None for every emitter; else the entries, addresses lower-cased,
    without repeats, sorted (so that settings compare equal however given).
    Raises ValueError naming an entry that is neither an address nor "uniswap"."""
    if factories is None:
        return None
    chosen = (factories,) if isinstance(factories, str) else tuple(factories)
    if not chosen:
        raise ValueError(f'{what} must name at least one factory (or "{UNISWAP_FACTORIES}")')
    out = set()
    for entry in chosen:
        if entry == UNISWAP_FACTORIES:
            out.add(entry)
        elif isinstance(entry, str) and _ADDRESS.fullmatch(entry):
            out.add(entry.lower())
        else:
            raise ValueError(f'{what} {entry!r} is neither an address (0x and 40 hexadecimal digits) nor "{UNISWAP_FACTORIES}"')
    return tuple(sorted(out))


def unavailable(factories: Optional[tuple[str, ...]], chain_id: int) -> Optional[str]:
    """Why the choice cannot be made on `chain_id` (its preset names no
    canonical Uniswap factory for "uniswap"), or None."""
    if factories is None or UNISWAP_FACTORIES not in factories:
        return None
    from .. import _quorvane

    if _quorvane._canonical_factories(chain_id):
        return None
    return f'chain {chain_id} has no canonical Uniswap factories in its preset: name the factories by address instead of "{UNISWAP_FACTORIES}"'
