"""The `quorvane` command: `quorvane export` writes the swaps of a block range
as a dataset of part files; `quorvane endpoints` shows what each endpoint
answers. Errors are one line on standard error, never a traceback."""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
from typing import NoReturn, Optional, Sequence

from ._cli.errors import CommandError, UsageError, one_line
from ._cli.probes import DEFAULT_TIMEOUT, MAX_ANSWER_BYTES
from ._dataset.masking import mask_in_text
from ._export import options as export_options

PROG = "quorvane"
EXIT_FAILED = 1
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

EXPORT_EPILOG = f"""\
Part files are named swaps_FIRST_LAST.FORMAT (block numbers, 11 digits) and
aligned to multiples of --partition-blocks; _manifest.json beside them records
the settings and every complete or failed partition. Run the same command again
to fetch only what is missing (failed partitions included); a run with other
settings against the same directory stops unless --overwrite is given. Files
of other names in DIR are left alone, and part files with no manifest beside
them are neither used nor replaced without --overwrite.

With --to-block latest the export stops --confirmations blocks behind the head:
by default {export_options.REORG_CONFIRMATIONS} (about two and a half minutes on Ethereum), 0 on local
development chains (chain ids 1337 and 31337). Each later run extends the
dataset to the new head.

With --follow the run does not end at the head: partitions whose blocks are
all --confirmations below it are written once, as above; the blocks after the
last complete partition, final or not, live in one file of their own,
swaps_FIRST_LAST.tail.FORMAT, rewritten as blocks arrive or are replaced by a
reorganisation. The manifest records each partition's first and last block
hash; every run (following or not) checks the newest against the chain first
and fetches again any partition that is no longer on it. Ctrl-C or SIGTERM
ends a follow with a consistent dataset, and so does a kill at any point,
once the next run has tidied up.

With --scheduler or --workers the partitions are fetched by Dask workers and
written here, so the dataset, manifest and resume rule are the same; a
partition that still fails after --retries more tries is listed as failed. A
cluster with no worker for --worker-timeout seconds ends the run (it resumes).
--max-requests-per-second caps the calls to each endpoint of all workers
together: each worker paces itself at its share, through a relay of its own
on 127.0.0.1 that serves only that worker.

Endpoint URLs are shown masked everywhere (messages, progress, manifest):
scheme, host and port; credentials, path and query become a tag such as
<masked-1a2b3c>.

The module's own log lines are off unless QUORVANE_LOG is set (e.g. "warn").
Exit status: 0 done, 1 some partition failed or the run could not start,
2 bad arguments, 130 interrupted (Ctrl-C); an interrupted run resumes."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _export_parser(sub) -> None:
    p = sub.add_parser(
        "export", help="write the swaps of a block range as Parquet, CSV or JSON-lines part files",
        description="Write every Uniswap V2/V3 swap of a block range as a dataset of part files, one per "
        "block partition, resumable.", epilog=EXPORT_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("--rpc", action="append", required=True, metavar="URL",
                   help="JSON-RPC endpoint; repeat for several (they are raced and failed over)")
    p.add_argument("--from-block", required=True, type=export_options.block_number, metavar="A",
                   help="first block, included")
    p.add_argument("--to-block", required=True, type=export_options.block_or_latest, metavar="B|latest",
                   help="last block, included, or 'latest' (see --confirmations)")
    p.add_argument("--protocol", action="append", choices=export_options.PROTOCOLS,
                   help="protocol to export; repeat for several (default: all three)")
    p.add_argument("--pool", action="append", metavar="ADDR", help="only this pool; repeat for several")
    p.add_argument("--factory", action="append", metavar="ADDR|uniswap",
                   help="only pools this factory created (checked both ways: the pool names it, it names the pool); "
                   "'uniswap' for the chain's canonical Uniswap V2 and V3 factories; repeat for several "
                   "(default: every pool, with pool_factory null and no USD value where the check fails)")
    p.add_argument("--no-timestamps", action="store_true", help="leave block_timestamp empty (saves requests)")
    p.add_argument("--no-usd", action="store_true", help="leave value_usd empty (saves requests)")
    p.add_argument("--out", required=True, metavar="DIR", help="dataset directory (created if missing)")
    p.add_argument("--format", choices=export_options.FORMATS, default="parquet",
                   help="part file format (default: parquet, zstd-compressed)")
    p.add_argument("--partition-blocks", type=export_options.positive, default=10_000, metavar="N",
                   help="blocks per part file (default: 10000)")
    p.add_argument("--confirmations", type=export_options.non_negative, metavar="K",
                   help="with --to-block latest, stay this many blocks behind the head (default: see below)")
    p.add_argument("--chain-id", type=export_options.non_negative, metavar="N",
                   help="refuse to run unless the endpoints serve this chain")
    p.add_argument("--overwrite", action="store_true",
                   help="discard the export DIR holds (manifest, part and temporary files; nothing else) and start over")
    p.add_argument("--quiet", action="store_true", help="no progress and no summary; errors only")
    following = p.add_argument_group("following the head")
    following.add_argument("--follow", action="store_true",
                           help="after the backfill, keep the dataset up to date until stopped (Ctrl-C)")
    following.add_argument("--poll-interval", type=export_options.seconds, default=2.0, metavar="SECONDS",
                           help="seconds between looks at the head while following (default: 2)")
    following.add_argument("--metrics-port", type=export_options.non_negative, metavar="PORT",
                           help="serve Prometheus metrics on 127.0.0.1:PORT/metrics while the run goes")
    tuning = p.add_argument_group("tuning")
    tuning.add_argument("--chunk-blocks", type=export_options.positive, default=50, metavar="N",
                        help="blocks of the first log request; later ones follow the log density (default: 50)")
    tuning.add_argument("--concurrency", type=export_options.positive, default=10, metavar="N",
                        help="requests in flight per endpoint and partition at most (default: 10)")
    tuning.add_argument("--block-reads", choices=("auto", "whole", "by_hash", "receipts"), default="auto",
                        help="how blocks are read for their time and transaction parties: the cheapest way per block "
                             "in bytes and calls (auto), whole blocks (fewest calls, for endpoints that bill or "
                             "limit calls), header and swap transactions by hash, or header and receipts "
                             "(default: auto)")
    tuning.add_argument("--jobs", type=export_options.positive, default=2, metavar="N",
                        help="partitions fetched at once, per worker with --workers (default: 2)")
    tuning.add_argument("--max-requests-per-second", type=export_options.rate, metavar="R",
                        help="JSON-RPC calls per second to each endpoint, all workers together (default: no cap)")
    cluster = p.add_argument_group("Dask cluster (pip install quorvane[dask])")
    where = cluster.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="fetch the partitions on the Dask cluster of this scheduler (e.g. tcp://host:8786)")
    where.add_argument("--workers", type=export_options.positive, metavar="N",
                       help="fetch the partitions on a local Dask cluster of N worker processes")
    cluster.add_argument("--retries", type=export_options.non_negative, default=2, metavar="N",
                         help="on a cluster, times a failed partition is tried again (default: 2)")
    cluster.add_argument("--worker-timeout", type=export_options.seconds, default=60.0, metavar="SECONDS",
                         help="end the run when the cluster has had no worker this long (default: 60)")


def _endpoints_parser(sub) -> None:
    p = sub.add_parser(
        "endpoints", help="show chain id, head, round-trip time and capabilities of each endpoint",
        description="Probe each endpoint with plain JSON-RPC requests: chain id, head block, round-trip time, "
        "whether it answers eth_getLogs over the last few blocks and JSON-RPC batch arrays. Credentials and "
        "keys in URLs are masked. Answers are read up to "
        f"{MAX_ANSWER_BYTES >> 20} MiB each (inflated). Exit status 1 when some endpoint did not "
        "answer.",
    )
    p.add_argument("--rpc", action="append", required=True, metavar="URL", help="endpoint; repeat for several")
    p.add_argument("--timeout", type=export_options.seconds, default=DEFAULT_TIMEOUT,
                   metavar="SECONDS", help="for all the requests to one endpoint together; the endpoints are "
                   f"probed at once (default: {DEFAULT_TIMEOUT:g})")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Uniswap V2/V3 swaps from EVM JSON-RPC endpoints.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{export,endpoints}")
    _export_parser(sub)
    _endpoints_parser(sub)
    return parser


def _export(args) -> int:
    # Imported here: they load pyarrow and rich's progress display, which
    # `endpoints` and --help do without.
    from ._export.progress import Counters, make_reporter
    from ._export.runner import ExportRun
    from ._export.summary import summary_lines

    options = export_options.from_arguments(args)
    counters = Counters()
    reporter = make_reporter(counters, args.quiet)
    if options.on_cluster:
        from ._cluster.export import ClusterExportRun

        run = ClusterExportRun(options, counters, reporter)
    else:
        run = ExportRun(options, counters, reporter)
    terminated = []

    async def main() -> None:
        task = asyncio.current_task()
        loop = asyncio.get_running_loop()

        def on_term() -> None:
            terminated.append(True)
            task.cancel()

        loop.add_signal_handler(signal.SIGTERM, on_term)
        await run.run()

    status = 0
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        status = EXIT_INTERRUPTED
    except asyncio.CancelledError:
        status = EXIT_TERMINATED if terminated else EXIT_INTERRUPTED
    finally:
        reporter.stop()
    if args.quiet:
        # No summary, but failures are errors and still said.
        for part, error in run.failures:
            _say(f"failed: blocks {part.label()}: {error}")
    else:
        reporter.summary(summary_lines(run, counters, interrupted=status != 0))
    if run.failures:
        _error(f"{len(run.failures)} partition(s) failed; run the same command again to retry them")
        status = status or EXIT_FAILED
    return status


# The endpoints of this run: every line the command writes itself is masked
# once more against them, whatever produced it.
_endpoints: list[str] = []


def _say(line: str) -> None:
    print(f"{PROG}: {mask_in_text(line, _endpoints)}", file=sys.stderr, flush=True)


def _error(message: str) -> None:
    _say(f"error: {one_line(message)}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    # The module logs only errors by default, and those would tear the progress
    # display; the command reports failures itself.
    os.environ.setdefault("QUORVANE_LOG", "off")
    try:
        args = build_parser().parse_args(argv)
        _endpoints[:] = args.rpc
        if args.command == "export":
            return _export(args)
        from ._cli import endpoints

        return endpoints.run(args.rpc, args.timeout)
    except CommandError as error:
        _error(str(error))
        return error.exit_code
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except Exception as error:  # noqa: BLE001 - one line, never a traceback that could show a URL
        _error(f"unexpected {type(error).__name__}: {error} (please report this)")
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
