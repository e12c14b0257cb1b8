"""Summary table of one bench/run.sh run: reads cpp.json, rpc.json, stream.json,
stream_memory.json, export.json, bulk.json and peers.json
from the results folder given as the only argument (missing files are skipped)."""

from __future__ import annotations

import json
import sys
from pathlib import Path

DECODE_TARGET = 500_000  # logs/s/core, answer text to records
GET_LOGS_TARGET = 5.0  # web3.py time / quorvane time
BULK_DECODE_TARGET = 1_500_000  # logs/s/core, answer text to Arrow rows (bulk path)
BULK_SWAPS_TARGET = 5000  # swaps/s
BULK_RATIO_TARGET = 4.0  # quorvane.bulk / ethers
BULK_HTTP_TARGET = 0.05  # HTTP requests per swap
BULK_CPU_TARGET = 50.0  # microseconds of CPU per swap
PEERS_CRYO_TARGET = 1.5  # quorvane.bulk / cryo with block time and parties
PEERS_FILTER_TARGET = 5.0  # the same with a filter of two pools
PEERS_BUSY_CPU_TARGET = 25.0  # microseconds of CPU per swap on busy blocks
PEERS_BYTES_TARGET = 1 / 3  # bytes read as chosen / every block read whole, busy blocks


def _load(folder: Path, name: str):
    path = folder / name
    return json.loads(path.read_text()) if path.exists() else None


def _cpp_rows(data: dict) -> list[tuple[str, str, str]]:
    medians = {
        b["run_name"]: b
        for b in data["benchmarks"]
        if b.get("aggregate_name") == "median" or b.get("run_type") == "iteration"
    }
    rows = []
    for name, label in [
        ("BM_AnswerToSwaps/v2/10000", "decode V2: answer text -> SwapEvents (10k logs/answer)"),
        ("BM_AnswerToSwaps/v3/10000", "decode V3: answer text -> SwapEvents (10k logs/answer)"),
        ("BM_AnswerToSwaps/v2/1000", "decode V2: answer text -> SwapEvents (1k logs/answer)"),
        ("BM_AnswerToSwaps/v3/1000", "decode V3: answer text -> SwapEvents (1k logs/answer)"),
    ]:
        if name in medians:
            rate = medians[name]["items_per_second"]
            status = "met" if rate >= DECODE_TARGET else "MISSED"
            rows.append((label, f"{rate / 1000:,.0f}k logs/s/core", f">= 500k: {status}"))
    for name, label in [
        ("BM_AnswerToBulkColumns/v2/10000", "bulk V2: answer text -> Arrow rows (10k logs/answer)"),
        ("BM_AnswerToBulkColumns/v3/10000", "bulk V3: answer text -> Arrow rows (10k logs/answer)"),
    ]:
        if name in medians:
            rate = medians[name]["items_per_second"]
            status = "met" if rate >= BULK_DECODE_TARGET else "MISSED"
            rows.append((label, f"{rate / 1000:,.0f}k logs/s/core", f">= 1.5M: {status}"))
    for name, label in [
        ("BM_ParseAnswer/v2/10000", "parse only V2 (ceiling), 10k logs/answer"),
        ("BM_ParseAnswer/v3/10000", "parse only V3 (ceiling), 10k logs/answer"),
        ("BM_LogsToSwaps/v2/10000", "decoder only V2 (parsed logs -> SwapEvents)"),
        ("BM_LogsToSwaps/v3/10000", "decoder only V3 (parsed logs -> SwapEvents)"),
        ("BM_CreateBatch/10000", "SwapEvents -> Arrow batch (10k records)"),
    ]:
        if name in medians:
            rows.append((label, f"{medians[name]['items_per_second'] / 1000:,.0f}k items/s/core", ""))
    return rows


def main() -> int:
    folder = Path(sys.argv[1])
    rows: list[tuple[str, str, str]] = []
    cpp = _load(folder, "cpp.json")
    if cpp:
        rows += _cpp_rows(cpp)
    rpc = _load(folder, "rpc.json")
    if rpc:
        bn, gl = rpc["block_number"], rpc["get_logs"]
        rows.append(
            (
                f"eth_blockNumber, {bn['concurrency']} in flight: quorvane / web3.py",
                f"{bn['quorvane_calls_per_s']:,.0f} / {bn['web3_calls_per_s']:,.0f} calls/s ({bn['ratio']:.1f}x)",
                f"HTTP req/call {bn['http_requests_per_call']['quorvane']:.3f} / {bn['http_requests_per_call']['web3']:.0f}",
            )
        )
        status = "met" if gl["ratio"] >= GET_LOGS_TARGET else "MISSED"
        rows.append(
            (
                f"eth_getLogs {gl['logs']:,} logs into Python: quorvane / web3.py",
                f"{gl['quorvane_s']:.3f} s / {gl['web3_s']:.3f} s ({gl['ratio']:.1f}x)",
                f">= 5x: {status}",
            )
        )
        rows.append(("  same answer, aiohttp + json.loads (the floor)", f"{gl['aiohttp_json_s']:.3f} s", ""))
    stream = _load(folder, "stream.json")
    if stream:
        s = stream["settings"]
        for name in ("quorvane", "quorvane-defaults", "web3", "web3-cached"):
            if name not in stream:
                continue
            r = stream[name]
            label = {
                "quorvane": f"stream {stream['range']['swaps']:,} swaps: quorvane (batch_size={s['batch_size']}, "
                f"{s['max_concurrent_chunks']} chunks in flight)",
                "quorvane-defaults": "  quorvane, default chunking (1 block/chunk, 4 in flight)",
                "web3": f"  web3.py script, {s['web3_concurrency']} swaps in flight",
                "web3-cached": "  web3.py script with its request cache",
            }[name]
            rows.append(
                (
                    label,
                    f"{r['swaps_per_s']:,.0f} swaps/s ({r['wall_s']:.1f} s)",
                    f"{r['http_per_swap']:.2f} req/swap, {r['cpu_ms_per_swap']:.2f} ms CPU/swap, "
                    f"peak RSS {r['peak_rss_mb']:.0f} MB",
                )
            )
        rows.append(
            (
                "  quorvane's metadata pauses (estimated share of its wall time)",
                f"~{stream['quorvane_pause_wall_s_estimate']:.1f} s = ~{100 * stream['quorvane_pause_share_estimate']:.0f}%",
                f"speedup vs {stream['best_peer']}: {stream['speedup']:.2f}x",
            )
        )
    memory = _load(folder, "stream_memory.json")
    if memory:
        runs = memory["runs"]
        rows.append(
            (
                f"{memory.get('path', 'stream')} memory as the range grows (peak RSS)",
                " / ".join(f"{r['peak_rss_mb']:.0f} MB ({r['swaps']:,} swaps)" for r in runs),
                f"{memory['bytes_per_extra_swap']:.0f} bytes per extra swap ({memory.get('measure', 'rss_end_mb')})",
            )
        )
    export = _load(folder, "export.json")
    if export:
        for name, r in export["runs"].items():
            rows.append(
                (
                    f"export {r['swaps']:,} swaps, {name}",
                    f"{r['swaps_per_s']:,.0f} swaps/s ({r['seconds']:.1f} s)",
                    f"{r['calls_per_swap']:.3f} calls/swap, {r['http_requests']} HTTP requests",
                )
            )
    bulk = _load(folder, "bulk.json")
    if bulk:
        for name in ("quorvane-bulk", "quorvane-bulk-half", "quorvane-direct", "ethers", "web3"):
            if name not in bulk:
                continue
            r = bulk[name]
            label = {
                "quorvane-bulk": f"bulk {bulk['range']['swaps']:,} swaps / {bulk['range']['blocks']} blocks: quorvane.bulk",
                "quorvane-bulk-half": "  quorvane.bulk, first half of the range",
                "quorvane-direct": "  quorvane.bulk straight at the node (no counting proxy)",
                "ethers": "  ethers v6 extractor (batched, cached)",
                "web3": "  web3.py script with its request cache",
            }[name]
            rows.append(
                (
                    label,
                    f"{r['swaps_per_s']:,.0f} swaps/s ({r['wall_s']:.2f} s)",
                    f"{r['http_per_swap']:.4f} req/swap, {r['cpu_us_per_swap']:.1f} us CPU/swap, peak RSS {r['peak_rss_mb']:.0f} MB",
                )
            )
        q = bulk["quorvane-bulk"]
        met = lambda ok: "met" if ok else "MISSED"  # noqa: E731
        rows.append(
            (
                "  bulk targets",
                f"{q['swaps_per_s']:,.0f} swaps/s, {bulk['ratio_vs_ethers']:.2f}x ethers",
                f">= 5,000/s: {met(q['swaps_per_s'] >= BULK_SWAPS_TARGET)}; >= 4x: {met(bulk['ratio_vs_ethers'] >= BULK_RATIO_TARGET)}; "
                f"<= 0.05 req/swap: {met(q['http_per_swap'] <= BULK_HTTP_TARGET)}; "
                f"<= 50 us CPU/swap: {met(q['cpu_us_per_swap'] <= BULK_CPU_TARGET)}",
            )
        )
    peers = _load(folder, "peers.json")
    for chain in ("load", "busy") if peers else ():
        if chain not in peers:
            continue
        s = peers[chain]["sides"]
        q, cryo, whole = s["quorvane-bulk"], s["cryo-parties"], s["quorvane-bulk-whole"]
        ratio = q["swaps_per_s"] / cryo["swaps_per_s"]
        filtered = s["quorvane-bulk-2pools"]["swaps_per_s"] / s["cryo-parties-2pools"]["swaps_per_s"]
        saved = q["own_stats"]["bytes_inflated"] / max(1, whole["own_stats"]["bytes_inflated"])
        wrong = [name for name, r in s.items() if r.get("wrong")]
        met = lambda ok: "met" if ok else "MISSED"  # noqa: E731
        notes = (f">= 1.5x cryo: {met(ratio >= PEERS_CRYO_TARGET)}; two pools {filtered:.2f}x (>= 5x: {met(filtered >= PEERS_FILTER_TARGET)}); "
                 f"{q['cpu_us_per_swap']:.1f} us CPU/swap; bytes {saved:.2f} of reading blocks whole, {q['calls_per_swap']:.3f} calls/swap")  # fmt: skip
        if chain == "busy":
            notes += (f"; <= 25 us CPU/swap: {met(q['cpu_us_per_swap'] <= PEERS_BUSY_CPU_TARGET)}; "
                      f"<= 1/3 of the bytes: {met(saved <= PEERS_BYTES_TARGET)}")  # fmt: skip
        if wrong:
            notes += "; ROWS WRONG: " + ", ".join(wrong)
        rows.append((f"peers, {chain} chain ({peers[chain]['swaps']:,} swaps): bulk / cryo with parties",
                     f"{ratio:.2f}x ({q['swaps_per_s']:,.0f} vs {cryo['swaps_per_s']:,.0f} swaps/s), "
                     f"{q['swaps_per_s'] / s['ethers']['swaps_per_s']:.2f}x ethers", notes))  # fmt: skip
    widths = [max(len(r[i]) for r in rows) for i in range(3)] if rows else [0, 0, 0]
    print(f"{'benchmark':<{widths[0]}}  {'figure':<{widths[1]}}  notes")
    print("-" * (sum(widths) + 4 + 5))
    for r in rows:
        print(f"{r[0]:<{widths[0]}}  {r[1]:<{widths[1]}}  {r[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
