"""Swaps of a block range as fast as the endpoints answer.

The same rows as ``stream_swaps(..., batches=True)`` on a ``quorvane.Client``
(its 28 Arrow columns, then ``block_hash``: the hash of the block the row's
block time and transaction parties were read from, and ``pool_factory``: the
factory that created the pool, confirmed both ways), and Uniswap V4 swaps
beside them, built for backfills: eth_getLogs ranges sized from
the log density and split where a provider refuses them, one
``eth_getBlockByNumber`` per block with swaps, pool tokens, token metadata and
the ETH/USD feed read through Multicall3, JSON-RPC batch arrays, caches for the
whole run and per-endpoint adaptive pacing. Several endpoints on the same chain
share the work.

One difference: a token whose ``symbol()`` answers a ``bytes32`` (MKR, for
one) gets that symbol here, zero bytes trimmed, where the batch stream
leaves its metadata empty.

Uniswap V4 (``"uniswap_v4"``): every pool lives in one PoolManager and is
named by an id. Its rows hold the PoolManager in ``pool_address`` and three
more columns, null on V2 and V3 rows: ``pool_id`` (the id, hex), ``hooks``
(the pool's hooks contract; the zero address for none) and ``fee`` (UInt32,
the fee the swap paid in hundredths of a bip, which a dynamic-fee pool sets
per swap). ``taker`` is the PoolManager's caller (a router, usually) and
``recipient`` is null: V4 logs name none. A pool's currencies come from its
Initialize log, looked up once per pool id; the native currency (address
zero) is named by the chain's native symbol with 18 decimals and valued like
the wrapped native token. The log's amounts are the swapper's: a negative one
was paid in (sold), a positive one came out (bought).
"""

from __future__ import annotations

import asyncio
import re
import threading
from dataclasses import dataclass
from typing import Any, Mapping, Optional, Sequence, Union

import pyarrow as pa

from quorvane import _quorvane as _native

__all__ = ["BulkSwapStream", "Checkpoint", "Reorg", "stream_swaps", "read_swaps", "chain"]

DEFAULT_PROTOCOLS = ("uniswap_v2", "uniswap_v3", "uniswap_v4")


@dataclass(frozen=True)
class Reorg:
    """The chain changed below what a following stream delivered: drop the rows
    of blocks ``first_block`` and later; the stream goes on with the new
    canonical blocks' rows from ``first_block``. ``replaced``: the blocks
    delivered before, ``(number, hash)`` ascending."""

    first_block: int
    replaced: tuple[tuple[int, str], ...]


@dataclass(frozen=True)
class Checkpoint:
    """Every block up to and including ``block`` has been delivered: its rows
    came before this item (or the error that kept them). Sent after each range
    when ``stream_swaps(..., checkpoints=True)``, so that a reader can record
    how far it got, blocks without swaps included."""

    block: int


class BulkSwapStream:
    """Async iterator of ``pyarrow.RecordBatch`` in ascending (block, log
    index) order (and, when following the head, ``Reorg`` items). A part of the
    range that failed for good arrives as a ``RuntimeError("Error in stream:
    ...")`` from ``__anext__``; iterating on after it gives the rest."""

    def __init__(self, native: Any, stats: Any) -> None:
        self._native = native
        self._stats = stats

    def __aiter__(self) -> "BulkSwapStream":
        return self

    async def __anext__(self) -> Union[pa.RecordBatch, Reorg, Checkpoint]:
        item = await self._native.__anext__()
        if isinstance(item, tuple):
            if item[0] == "checkpoint":
                return Checkpoint(item[1])
            _, first_block, replaced = item
            return Reorg(first_block, tuple((number, block_hash) for number, block_hash in replaced))
        return item

    async def close(self) -> None:
        """Stops the run; batches not read yet are dropped."""
        await self._native.close()

    def stats(self) -> dict[str, Any]:
        """Counters of the run so far: ``http_requests`` (final once ``done``),
        ``logs``, ``rows``, ``batches``, ``ranges``, ``splits`` (ranges a
        provider refused and that were split), ``errors``, ``overloads``
        (429s, rate-limit errors and time-outs), ``known_limit`` (most blocks a
        provider accepts per eth_getLogs, 0 when none said), ``bytes_wire`` and
        ``bytes_inflated`` (answer bodies as received, gzip-compressed where the
        endpoint compresses, and once inflated; final once ``done``), ``calls``
        (JSON-RPC calls, batch arrays counted call by call), ``blocks_whole``,
        ``blocks_by_hash`` and ``blocks_receipts`` (blocks read whole, as
        header and swap transactions, as header and receipts; these four final
        once ``done``), ``reorgs``
        (reorganisations reported), ``reorg_blocks`` and ``reorg_depth_max``
        (delivered blocks they replaced, in all and at most at once),
        ``delivered_to`` (the highest block delivered), ``head`` (the chain's
        head as last read), ``behind_since`` (following: the Unix time since
        which a block has waited to be delivered, 0 while caught up),
        ``heads_pushed`` (heads announced over WebSocket), ``done``,
        and ``endpoints``: per endpoint its masked ``url``, ``requests``,
        ``calls``, ``retries``, ``overloads``, ``errors`` by cause and
        ``latency_seconds`` over ``answered`` requests."""
        return _native._bulk_stats(self._stats)


def _urls(rpc_urls: Union[str, Sequence[str]]) -> list[str]:
    if isinstance(rpc_urls, str):
        return [rpc_urls]
    return list(rpc_urls)


def _protocols(protocols: Union[str, Sequence[str]]) -> list[str]:
    if isinstance(protocols, str):
        return [protocols]
    return list(protocols)


_ADDRESS = re.compile(r"0x[0-9a-fA-F]{40}")
_OVERRIDE_KEYS = ("native_wrapped", "native_usd_aggregator", "stable_addresses")


def _address(value: Any, what: str) -> str:
    if not isinstance(value, str) or not _ADDRESS.fullmatch(value):
        raise ValueError(f"{what} {value!r} is not an address (0x and 40 hexadecimal digits)")
    return value


def _network_overrides(overrides: Optional[Mapping[str, Any]]) -> Optional[dict[str, Any]]:
    # Checked here: the core ignores what it cannot read, which would value swaps
    # with the preset's addresses without a word.
    if overrides is None:
        return None
    if not isinstance(overrides, Mapping):
        raise TypeError(f"network_overrides must be a mapping, not {type(overrides).__name__}")
    unknown = sorted(set(overrides) - set(_OVERRIDE_KEYS))
    if unknown:
        raise ValueError(f"network_overrides: unknown key(s) {', '.join(map(repr, unknown))}; known: {', '.join(_OVERRIDE_KEYS)}")
    out: dict[str, Any] = {}
    for key in ("native_wrapped", "native_usd_aggregator"):
        if overrides.get(key) is not None:
            out[key] = _address(overrides[key], key)
    stables = overrides.get("stable_addresses") or ()
    if isinstance(stables, str):
        raise TypeError("stable_addresses must be a list of addresses, not one string")
    out["stable_addresses"] = [_address(a, "stable address") for a in stables]
    return out


UNISWAP_FACTORIES = "uniswap"


def _factories(factories: Union[str, Sequence[str], None]) -> Optional[list[str]]:
    if factories is None:
        return None
    chosen = [factories] if isinstance(factories, str) else list(factories)
    if not chosen:
        # An empty set would leave out every row without a word.
        raise ValueError('factories must name at least one factory (or "uniswap"); None keeps every emitter')
    for entry in chosen:
        if entry != UNISWAP_FACTORIES:
            _address(entry, "factory")
    return chosen


def chain(rpc_urls: Union[str, Sequence[str]], request_timeout: float = 30.0) -> tuple[int, int]:
    """``(chain_id, head)``: the chain the endpoints serve, the one most of them
    report (a tie goes to the earliest listed), and the highest block an
    endpoint on it has. Raises ``RuntimeError`` when none answers or, among
    several, no two agree. Decide it once and pass ``chain_id=`` to every run
    that must read the same chain."""
    chain_id, head = _native._bulk_chain(_urls(rpc_urls), float(request_timeout))
    return chain_id, head


def _headers(
    rpc_urls: Union[str, Sequence[str]], numbers: Sequence[int], request_timeout: float = 30.0,
    chain_id: Optional[int] = None,
) -> list[Optional[tuple[int, str, str]]]:
    """``(number, hash, parent_hash)`` of each block, None for one no endpoint
    knows (blocks the caller). Raises ``RuntimeError`` when they cannot be read."""
    return _native._bulk_headers(_urls(rpc_urls), list(numbers), float(request_timeout), chain_id)


def stream_swaps(
    rpc_urls: Union[str, Sequence[str]],
    from_block: int,
    to_block: Optional[int],
    protocols: Union[str, Sequence[str]] = DEFAULT_PROTOCOLS,
    *,
    pools: Optional[Sequence[str]] = None,
    enrich_timestamps: bool = True,
    enrich_usd: bool = True,
    routers: Optional[Sequence[str]] = None,
    max_concurrency: int = 16,
    target_logs: int = 5000,
    confirmations: Union[int, str] = 0,
    initial_blocks: int = 100,
    max_blocks: int = 100_000,
    ranges_ahead: int = 8,
    request_timeout: float = 30.0,
    chain_id: Optional[int] = None,
    network_overrides: Optional[Mapping[str, Any]] = None,
    follow: bool = False,
    poll_interval: float = 2.0,
    keep_blocks: int = 64,
    checkpoints: bool = False,
    factories: Union[str, Sequence[str], None] = None,
    block_reads: str = "auto",
) -> BulkSwapStream:
    """Starts a run over blocks ``from_block..to_block`` (inclusive) and returns
    its stream. Blocks the caller while the endpoints are asked for their chain
    id and head; endpoints on another chain than most of them (or than
    ``chain_id``) are left out.

    Every answer is checked before it is used: logs outside the range or of
    other pools or events, answers to other requests, empty or null answers no
    second endpoint confirms and errors another endpoint may not give are asked
    again elsewhere; a part of the range that still cannot be read completely
    arrives as an error, never as rows with empty columns.

    - ``rpc_urls``: one URL or several; all that agree on the chain share the
      work. When following, ``ws://``/``wss://`` URLs among them announce new
      heads (``eth_subscribe("newHeads")``), so new blocks are read as soon as
      they appear; while a subscription is down the head is polled as before.
      The blocks themselves are always read over http(s).
    - ``to_block``: ``None`` for the head less ``confirmations`` blocks.
    - ``confirmations``: blocks below the head, or ``"finalized"`` for the
      node's finalized block (a ``ValueError`` where the endpoints have none).
    - ``protocols``: any of ``"uniswap_v2"``, ``"uniswap_v3"`` and
      ``"uniswap_v4"`` (all three by default).
    - ``pools``: only these pool addresses (any letter case); ``None`` for all.
    - ``enrich_timestamps`` / ``enrich_usd``: fill ``block_timestamp`` /
      ``value_usd`` and ``value_usd_method``.
    - ``routers``: only swaps whose transaction went to one of these.
    - ``max_concurrency``: requests in flight per endpoint at most; pacing
      grows towards it while answers are fast and clean and halves on 429s,
      rate-limit errors and time-outs (honouring ``Retry-After``).
    - ``target_logs``: logs per eth_getLogs answer aimed at when sizing ranges.
    - ``initial_blocks`` / ``max_blocks``: blocks of the first and of any
      eth_getLogs request.
    - ``ranges_ahead``: ranges worked on at once; bounds memory.
    - ``request_timeout``: seconds per HTTP request.
    - ``chain_id``: the chain the endpoints must serve (see ``chain()``).
    - ``network_overrides``: ``native_wrapped``, ``native_usd_aggregator`` and
      ``stable_addresses``, as the ``Client``'s ``network_overrides`` take them.
      The chain id picks a preset (Ethereum, Arbitrum One, Optimism, Base,
      Polygon PoS, BNB Chain); the first two replace the preset's wrapped token
      and feed, the stablecoins add to its own. Only stablecoins listed by
      address value a swap at face value, never a symbol.
    - ``follow``: after the backfill (``to_block`` must be ``None``), keep
      delivering the blocks that reach ``confirmations`` below the head, looking
      every ``poll_interval`` seconds; the stream then ends only when closed.
      Each of the last ``keep_blocks`` blocks delivered is checked against the
      chain: when it changed, a ``Reorg`` item comes first, then the new blocks'
      rows; a change deeper than that (or, with ``"finalized"``, any change)
      arrives as an error.
    - ``checkpoints``: after each range, a ``Checkpoint`` item naming the
      highest block delivered so far.
    - ``factories``: only swaps of pools these factories created. ``None``
      keeps every emitter of a Swap log; ``"uniswap"`` names the chain preset's
      canonical Uniswap V2 and V3 factories (a ``ValueError`` on a chain whose
      preset has none); or a list of factory addresses (``"uniswap"`` may be
      one entry). A pool's factory is the one its ``factory()`` names and that
      names the pool back (``getPair(token0, token1)``, or ``getPool(token0,
      token1, fee)`` for a V3 pool); it is the ``pool_factory`` column, null
      when the check fails. A row with a null ``pool_factory`` never gets a USD
      value, whatever the filter: anyone can emit a Swap log with any amounts.
    - ``block_reads``: how the blocks of swaps are read for their time and
      transaction parties. ``"auto"`` picks the cheapest way per block from the
      share of its transactions that swap and the sizes seen so far: the whole
      block, or its header and the swap transactions by hash, or its header and
      receipts (never again of an endpoint that said it lacks them).
      ``"whole"``, ``"by_hash"`` or ``"receipts"`` read every block that way.
      ``"auto"`` weighs a call as 1,000 bytes, so on busy blocks it reads by
      hash: about a fifth of the bytes of whole blocks, at some eight times
      the calls. Against an endpoint that bills by the call rather than by
      the byte, ``"whole"`` costs less.

    Raises ``ValueError`` for bad arguments and ``RuntimeError`` when no
    endpoint answers."""
    finalized = confirmations == "finalized"
    if isinstance(confirmations, str) and not finalized:
        raise ValueError(f'confirmations must be a number of blocks or "finalized", not {confirmations!r}')
    native, stats = _native._bulk_stream(
        _urls(rpc_urls),
        from_block,
        to_block,
        _protocols(protocols),
        None if pools is None else list(pools),
        enrich_timestamps,
        enrich_usd,
        None if routers is None else list(routers),
        max_concurrency,
        target_logs,
        0 if finalized else confirmations,
        initial_blocks,
        max_blocks,
        ranges_ahead,
        float(request_timeout),
        chain_id,
        _network_overrides(network_overrides),
        bool(follow),
        float(poll_interval),
        keep_blocks,
        finalized,
        bool(checkpoints),
        _factories(factories),
        block_reads,
    )
    return BulkSwapStream(native, stats)


async def _collect(stream: BulkSwapStream) -> list[pa.RecordBatch]:
    batches = []
    errors = []
    while True:
        try:
            item = await stream.__anext__()
        except StopAsyncIteration:
            break
        except RuntimeError as error:
            # Keep reading: the message names every failed part, not just the first.
            errors.append(str(error))
            continue
        if isinstance(item, pa.RecordBatch):
            batches.append(item)
    if errors:
        raise RuntimeError("; ".join(errors))
    return batches


def read_swaps(
    rpc_urls: Union[str, Sequence[str]],
    from_block: int,
    to_block: Optional[int],
    protocols: Union[str, Sequence[str]] = DEFAULT_PROTOCOLS,
    **options: Any,
) -> pa.Table:
    """``stream_swaps`` with the same arguments, read to the end into one
    ``pyarrow.Table`` (rows in ascending (block, log index) order). Raises
    ``RuntimeError`` naming every part of the range that failed, rather than
    returning an incomplete table. Usable with or without a running event loop
    in the calling thread."""
    if options.get("follow"):
        raise ValueError("read_swaps reads a range to its end; follow the head with stream_swaps")
    stream = stream_swaps(rpc_urls, from_block, to_block, protocols, **options)
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        batches = asyncio.run(_collect(stream))
    else:
        # This thread's loop is busy running the caller: read on a thread of our own.
        box: dict[str, Any] = {}

        def work() -> None:
            try:
                box["batches"] = asyncio.run(_collect(stream))
            except BaseException as error:  # handed to the caller below
                box["error"] = error

        worker = threading.Thread(target=work, name="quorvane-bulk-read")
        worker.start()
        worker.join()
        if "error" in box:
            raise box["error"]
        batches = box["batches"]
    if not batches:
        return pa.Table.from_batches([_native._bulk_empty_batch()])
    return pa.Table.from_batches(batches)
