"""`quorvane endpoints`: what each endpoint answers, side by side."""

from __future__ import annotations

import sys
from concurrent.futures import ThreadPoolExecutor

from rich.console import Console
from rich.table import Table
from rich.text import Text

from .._dataset.masking import mask_in_text, mask_url
from .probes import Probe, probe

HEADERS = ("endpoint", "chain id", "head", "rtt ms", "eth_getLogs", "batch arrays")


def _cells(p: Probe, urls: list[str]) -> list[str]:
    def show(value):
        return "-" if value is None else str(value)

    logs = p.get_logs if p.answered else (p.error or "-")
    return [
        mask_url(p.url), show(p.chain_id), show(p.head), _milliseconds(p.rtt_ms),
        _printable(mask_in_text(logs, urls)), _printable(mask_in_text(p.batch, urls)),
    ]


def _printable(text: str) -> str:
    # Endpoints' own words end up here: no terminal control sequences from them.
    return "".join(c if c.isprintable() else "?" for c in text)


def _milliseconds(value):
    if value is None:
        return "-"
    return f"{value:.1f}" if value < 10 else f"{value:.0f}"


def _plain(rows: list[list[str]]) -> str:
    widths = [max(len(r[i]) for r in rows) for i in range(len(HEADERS))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)


def run(urls: list[str], timeout: float) -> int:
    """Probes every endpoint at once, each within `timeout` seconds for all its
    requests; 0 when all of them answered."""
    urls = list(dict.fromkeys(urls))
    with ThreadPoolExecutor(max_workers=len(urls)) as pool:
        probes = list(pool.map(lambda u: probe(u, timeout), urls))
    rows = [_cells(p, urls) for p in probes]
    console = Console()
    if console.is_terminal:
        table = Table(*HEADERS)
        for row in rows:
            table.add_row(*(Text(cell) for cell in row))
        console.print(table)
    else:
        print(_plain([list(HEADERS), *rows]))
        sys.stdout.flush()
    return 0 if all(p.answered for p in probes) else 1
