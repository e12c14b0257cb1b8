"""eth_getLogs range limits the way hosted providers refuse a too wide query.

``log_limit={"style": STYLE, "max_blocks": N}`` refuses a request whose block
range (``toBlock - fromBlock + 1``) is over N, before anything goes upstream;
``log_limit={"style": STYLE, "max_results": M}`` forwards the request and
refuses it when the upstream found more than M logs.  Each style has the limit
its message names, and the code and text a provider answers (N and M are the
configured numbers, R the requested range in blocks):

==================  ======  ===========================================================
style               code    message
==================  ======  ===========================================================
``results``         -32005  ``query returned more than M results``
``range``           -32602  ``range R exceeds limit of N``
``retry_range``     -32602  ``query exceeds max results M, retry with the range A-B``
``too_large``       -32603  ``eth_getLogs range is too large, max is Nk blocks``
``too_high``        -32600  ``block range too high``
``freetier``        35      ``ranges over N blocks are not supported on freetier``
==================  ======  ===========================================================

``results`` and ``retry_range`` take ``max_results``, the others ``max_blocks``.
For ``retry_range`` A is the request's fromBlock and B the last block such
that the real logs of A..B are at most M (B = A when the first block alone
holds more).  ``too_large`` writes N in thousands when it is a multiple of
1000 (``1k``), as it is otherwise.  Block tags count as the head
(``earliest`` as 0); a ``blockHash`` query is one block.
"""

from __future__ import annotations

from typing import Any

from .rewrite import block_number

__all__ = ["LogLimit", "STYLES"]

# style -> (code, limit it takes, message template)
STYLES: dict[str, tuple[int, str, str]] = {
    "results": (-32005, "max_results", "query returned more than {limit} results"),
    "range": (-32602, "max_blocks", "range {range} exceeds limit of {limit}"),
    "retry_range": (-32602, "max_results", "query exceeds max results {limit}, retry with the range {start}-{end}"),
    "too_large": (-32603, "max_blocks", "eth_getLogs range is too large, max is {limit_k} blocks"),
    "too_high": (-32600, "max_blocks", "block range too high"),
    "freetier": (35, "max_blocks", "ranges over {limit} blocks are not supported on freetier"),
}


def _thousands(n: int) -> str:
    return f"{n // 1000}k" if n and n % 1000 == 0 else str(n)


class LogLimit:
    __slots__ = ("style", "key", "limit")

    def __init__(self, style: str, key: str, limit: int):
        self.style, self.key, self.limit = style, key, limit

    @classmethod
    def parse(cls, value: Any) -> "LogLimit | None":
        if value is None or value is False:
            return None
        if not isinstance(value, dict) or "style" not in value:
            raise ValueError(f"log_limit must look like {{'style': ..., 'max_blocks'|'max_results': N}}, got {value!r}")
        style = value["style"]
        if style not in STYLES:
            raise ValueError(f"log_limit style must be one of {', '.join(STYLES)}, got {style!r}")
        key = STYLES[style][1]
        extra = set(value) - {"style", key}
        if extra or key not in value:
            raise ValueError(f"log_limit style {style!r} takes exactly {key!r}, got {value!r}")
        limit = value[key]
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
            raise ValueError(f"log_limit {key} must be an integer >= 1, got {limit!r}")
        return cls(style, key, limit)

    def describe(self) -> dict[str, Any]:
        return {"style": self.style, self.key: self.limit}

    def needs_head(self, call: dict) -> bool:
        """Whether the filter names a block by a tag (or leaves one out), to
        be resolved against the head."""
        if call.get("method") != "eth_getLogs":
            return False
        params = call.get("params")
        if not isinstance(params, list) or not params or not isinstance(params[0], dict):
            return False
        flt = params[0]
        if "blockHash" in flt:
            return False
        return any(block_number(flt.get(k), None) is None for k in ("fromBlock", "toBlock"))

    def _error(self, **values: Any) -> dict[str, Any]:
        code, _, template = STYLES[self.style]
        message = template.format(limit=self.limit, limit_k=_thousands(self.limit), **values)
        return {"code": code, "message": message}

    @staticmethod
    def _bounds(call: dict, head: int | None) -> tuple[int | None, int | None]:
        params = call.get("params")
        if not isinstance(params, list) or not params or not isinstance(params[0], dict):
            return None, None
        flt = params[0]
        if "blockHash" in flt:
            return None, None
        return block_number(flt.get("fromBlock"), head), block_number(flt.get("toBlock"), head)

    def before(self, call: dict, head: int | None) -> dict | None:
        """The error for a request too wide in blocks, None to forward it."""
        if self.key != "max_blocks" or call.get("method") != "eth_getLogs":
            return None
        start, end = self._bounds(call, head)
        if start is None or end is None:
            return None
        blocks = end - start + 1
        return self._error(range=blocks) if blocks > self.limit else None

    def after(self, call: dict, logs: list, head: int | None) -> dict | None:
        """The error for a forwarded request that found too many logs."""
        if self.key != "max_results" or call.get("method") != "eth_getLogs" or len(logs) <= self.limit:
            return None
        if self.style != "retry_range":
            return self._error()
        start, _ = self._bounds(call, head)
        found = (block_number(log.get("blockNumber"), None) for log in logs if isinstance(log, dict))
        numbers = sorted(n for n in found if n is not None)
        if start is None:
            start = numbers[0] if numbers else 0
        # The (M+1)-th log must fall outside: the range ends the block before it.
        end = numbers[self.limit] - 1 if len(numbers) > self.limit else start
        return self._error(start=start, end=max(end, start))
