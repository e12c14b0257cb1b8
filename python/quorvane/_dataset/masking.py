"""Endpoint URLs as every message of the package shows them: hosted endpoints
carry API keys in their path or query and some carry user:password, so those
parts never leave the process. Scheme, host and port stay; the rest becomes a
short tag of the whole URL, the very tag the extension's own messages give it
("https://host/<masked-1a2b3c>"), so that one endpoint reads the same in a
native error and in the text around it, and two endpoints stay apart."""

from __future__ import annotations

import functools
import re
from collections.abc import Iterable
from urllib.parse import parse_qsl, unquote, urlsplit

from .. import _quorvane as _native


@functools.lru_cache(maxsize=1024)
def mask_url(url: str) -> str:
    """The URL with scheme, host and port kept and credentials, path and query
    replaced by a tag of the whole URL; a URL with nothing to hide
    ("http://127.0.0.1:8545") as it is. The extension's own masking, so that
    one endpoint reads the same in a native error and in the text around it."""
    return _native._mask_url(url)


# Any URL in a text; what follows one in a sentence is not part of it.
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://[^\s<>\"'`]+")
_TRAILING = ".,;:!?)]}"
_TAG = r"<masked-[0-9a-f]{6}>"
# Pieces of a URL that read as secrets also when a message carries them alone
# (an endpoint that echoes its key in an error): credentials and query values,
# and path segments that look like keys rather than names ("/eth", "/mainnet").
_SHORTEST_PIECE = 3
_NAME_LIKE = re.compile(r"[A-Za-z._-]{1,16}")


def _secret_pieces(url: str) -> set[str]:
    try:
        parts = urlsplit(url)
        pieces = {parts.username or "", parts.password or ""}
        pieces.update(value for _, value in parse_qsl(parts.query, keep_blank_values=True))
        pieces.update(s for s in parts.path.split("/") if not _NAME_LIKE.fullmatch(s))
        if parts.query:
            pieces.add(parts.query)
    except ValueError:
        return set()
    pieces |= {unquote(p) for p in pieces}
    return {p for p in pieces if len(p) >= _SHORTEST_PIECE}


def _replace_all(text: str, replacements: dict[str, str]) -> str:
    if not replacements:
        return text
    # One pass, longest first: ".../1" is not taken for the start of ".../10",
    # and no replacement is replaced again.
    pattern = re.compile("|".join(re.escape(k) for k in sorted(replacements, key=len, reverse=True)))
    return pattern.sub(lambda m: replacements[m.group(0)], text)


def mask_in_text(text: str, urls: Iterable[str] = (), aliases: Iterable[tuple[str, str]] = ()) -> str:
    """text with every endpoint URL masked: the configured `urls` as written,
    any other URL it holds, and loose pieces of the configured ones that look
    like secrets. `aliases` are (stand-in URL, endpoint) pairs, such as a
    pacing relay's: a stand-in, written out or as the extension masks it,
    reads as its endpoint's masked URL."""
    text = str(text)
    urls = [u for u in dict.fromkeys(urls) if u]
    replacements: dict[str, str] = {}
    for url in urls:
        if mask_url(url) != url:
            replacements[url] = mask_url(url)
    for stand_in, endpoint in aliases:
        replacements[stand_in] = replacements[mask_url(stand_in)] = mask_url(endpoint)
    text = _replace_all(text, replacements)

    def one(match: re.Match) -> str:
        found = match.group(0)
        core = found.rstrip(_TRAILING)
        return mask_url(core) + found[len(core):]

    text = _URL.sub(one, text)
    pieces = set().union(*(_secret_pieces(u) for u in urls)) if urls else set()
    if pieces:
        # Whole words only ("eth" is no piece of "eth_getLogs"), and masked tags
        # are left as they are: a short hex key could match inside one.
        alternatives = "|".join(re.escape(p) for p in sorted(pieces, key=len, reverse=True))
        pattern = re.compile(rf"({_TAG})|(?<!\w)(?:{alternatives})(?!\w)")
        text = pattern.sub(lambda m: m.group(1) or "<masked>", text)
    return text
