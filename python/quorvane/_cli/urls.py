"""Endpoint URLs as the command shows them: hosted endpoints carry API keys in
their path or query and some carry user:password, so those parts never leave
the process. A short hash of the whole URL keeps two masked endpoints apart."""

from __future__ import annotations

import hashlib
import re
from collections.abc import Iterable
from urllib.parse import urlsplit

# Path segments up to this length read as names ("/eth", "/v1/mainnet"); longer
# ones are usually keys.
_LONGEST_PLAIN_SEGMENT = 16
_PLAIN_SEGMENT = re.compile(r"[A-Za-z0-9._-]*")


def url_tag(url: str) -> str:
    return hashlib.sha256(url.encode()).hexdigest()[:6]


def _needs_mask(parts) -> bool:
    if parts.username is not None or parts.password is not None or parts.query or parts.fragment:
        return True
    for segment in parts.path.split("/"):
        if len(segment) > _LONGEST_PLAIN_SEGMENT or not _PLAIN_SEGMENT.fullmatch(segment):
            return True
    return False


def mask_url(url: str) -> str:
    """The URL with scheme, host and port kept; anything that may be a secret is
    replaced by a stable tag."""
    try:
        parts = urlsplit(url)
        host = parts.hostname
        port = parts.port
    except ValueError:
        return f"<endpoint {url_tag(url)}>"
    if not parts.scheme or not host:
        return f"<endpoint {url_tag(url)}>"
    if not _needs_mask(parts):
        return url
    if ":" in host:
        host = f"[{host}]"
    netloc = host if port is None else f"{host}:{port}"
    return f"{parts.scheme}://{netloc}/<masked {url_tag(url)}>"


def mask_in_text(text: str, urls: Iterable[str]) -> str:
    """Native error texts name endpoints as configured; mask each of them."""
    for url in sorted(set(urls), key=len, reverse=True):
        masked = mask_url(url)
        if masked != url:
            text = text.replace(url, masked)
    return text
