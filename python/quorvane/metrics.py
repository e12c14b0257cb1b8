"""Prometheus metrics of a bulk run, for a long-running follow.

    stream = quorvane.bulk.stream_swaps(urls, 19_000_000, None, follow=True)
    server = quorvane.metrics.serve(stream, port=9464)   # http://127.0.0.1:9464/metrics

``collector(stream)`` gives the collector alone, to register in a registry of
your own. Needs ``prometheus-client`` (``pip install quorvane[metrics]``).

What is served (every name starts with ``quorvane_``):

- per endpoint (label ``endpoint``, the URL masked): ``endpoint_requests_total``,
  ``endpoint_errors_total`` (label ``cause``: timeout, transport, http_status,
  json_rpc, revert, decode, cancelled, unavailable, other),
  ``endpoint_rate_limited_total`` (429s, rate-limit errors and time-outs),
  ``endpoint_latency_seconds`` (a summary: ``_sum`` and ``_count``);
- the run: ``rows_total``, ``logs_total``, ``range_splits_total``,
  ``stream_errors_total``, ``head_block``, ``delivered_block``,
  ``head_lag_blocks``, ``head_lag_seconds`` (how long the oldest block not yet
  delivered has waited; 0 while caught up), ``reorgs_total``,
  ``reorg_blocks_total`` and ``reorg_depth_max``.
"""

from __future__ import annotations

import time
from typing import Any, Callable, Iterator, Mapping, Optional, Union

__all__ = ["collector", "serve", "lag"]

Stats = Mapping[str, Any]
StatsSource = Union[Callable[[], Optional[Stats]], Any]


def lag(stats: Stats, now: Optional[float] = None) -> tuple[int, float]:
    """``(blocks, seconds)`` a following run is behind the head: blocks between
    the head and the highest delivered one, and how long the oldest of them has
    waited (0 while caught up)."""
    head = int(stats.get("head", 0))
    delivered = int(stats.get("delivered_to", 0))
    since = float(stats.get("behind_since", 0.0))
    seconds = max(0.0, (time.time() if now is None else now) - since) if since > 0 else 0.0
    return max(0, head - delivered), seconds


def _stats_of(source: StatsSource) -> Callable[[], Optional[Stats]]:
    stats = getattr(source, "stats", None)
    if callable(stats):
        return stats
    if callable(source):
        return source
    raise TypeError("expected a quorvane.bulk stream or a function returning its stats()")


def _prometheus() -> Any:
    try:
        import prometheus_client  # noqa: F401
        from prometheus_client import core
    except ImportError:
        raise ImportError("Prometheus metrics need prometheus-client: pip install 'quorvane[metrics]'") from None
    return core


def collector(source: StatsSource) -> Any:
    """A ``prometheus_client`` collector reading ``source``: a stream of
    ``quorvane.bulk.stream_swaps``, or a function returning a dict shaped like
    its ``stats()`` (None while there is nothing to report)."""
    core = _prometheus()
    read = _stats_of(source)

    class _Collector:
        def describe(self) -> list:
            return []

        def collect(self) -> Iterator[Any]:
            stats = read()
            if not stats:
                return
            yield from _families(core, stats)

    return _Collector()


def serve(source: StatsSource, port: int, addr: str = "127.0.0.1") -> Any:
    """Serves ``source``'s metrics at ``http://addr:port/metrics`` from a
    thread of its own, in a registry of their own; returns the server (its
    ``shutdown()`` stops it). ``port=0`` takes a free port: read it from
    ``server.server_port``."""
    _prometheus()
    from prometheus_client import CollectorRegistry, start_http_server

    registry = CollectorRegistry(auto_describe=False)
    registry.register(collector(source))
    server, _thread = start_http_server(port, addr=addr, registry=registry)
    return server


def _families(core: Any, stats: Stats) -> Iterator[Any]:
    counter, gauge = core.CounterMetricFamily, core.GaugeMetricFamily
    endpoints = list(stats.get("endpoints", ()))

    requests = counter("quorvane_endpoint_requests", "HTTP requests sent to the endpoint", labels=["endpoint"])
    errors = counter("quorvane_endpoint_errors", "Failed requests and refused calls by cause", labels=["endpoint", "cause"])
    limited = counter(
        "quorvane_endpoint_rate_limited", "429s, rate-limit errors and time-outs from the endpoint", labels=["endpoint"]
    )
    latency = core.SummaryMetricFamily(
        "quorvane_endpoint_latency_seconds", "Time from sending a request to its answer", labels=["endpoint"]
    )
    for e in endpoints:
        url = str(e["url"])
        requests.add_metric([url], e["requests"])
        limited.add_metric([url], e["overloads"])
        for cause, count in sorted(e["errors"].items()):
            errors.add_metric([url, cause], count)
        latency.add_metric([url], count_value=e["answered"], sum_value=e["latency_seconds"])
    yield from (requests, errors, limited, latency)

    for name, key, text in (
        ("quorvane_rows", "rows", "Swap rows delivered"),
        ("quorvane_logs", "logs", "Swap logs read"),
        ("quorvane_range_splits", "splits", "Block ranges a provider refused and that were split"),
        ("quorvane_stream_errors", "errors", "Parts of the range that failed and were reported"),
        ("quorvane_reorgs", "reorgs", "Reorganisations handled"),
        ("quorvane_reorg_blocks", "reorg_blocks", "Delivered blocks replaced by reorganisations"),
    ):
        family = counter(name, text)
        family.add_metric([], stats.get(key, 0))
        yield family

    blocks, seconds = lag(stats)
    for name, value, text in (
        ("quorvane_head_block", stats.get("head", 0), "The chain's head as last read"),
        ("quorvane_delivered_block", stats.get("delivered_to", 0), "The highest block delivered"),
        ("quorvane_head_lag_blocks", blocks, "Blocks between the head and the highest delivered"),
        ("quorvane_head_lag_seconds", seconds, "How long the oldest block not yet delivered has waited"),
        ("quorvane_reorg_depth_max", stats.get("reorg_depth_max", 0), "The deepest reorganisation handled, in blocks"),
    ):
        family = gauge(name, text)
        family.add_metric([], value)
        yield family
