"""The module inside real asyncio programs: a start that waits lets other threads
run and Ctrl-C through, a timed-out read loses nothing, close() does not wait for
a read, and no endpoint secret reaches printed text."""

import _thread
import asyncio
import signal
import textwrap
import threading
import time

import pytest

import quorvane

from test_streams import BOTH, expected_by_key, key


def _start_client(url):
    quorvane.Client([url])


def _start_stream(url):
    quorvane.stream_dex_swaps(BOTH, 1, 2, None, 1, [url], None, None, None, None)


@pytest.mark.parametrize("start", [_start_client, _start_stream], ids=["client", "stream"])
def test_a_start_against_a_silent_endpoint_lets_threads_run_and_ctrl_c_end_it(make_proxy, start):
    silent = make_proxy()
    silent.set_rule("*", silence=True)
    beats = []
    stop = threading.Event()

    def heartbeat():
        while not stop.is_set():
            beats.append(time.monotonic())
            time.sleep(0.01)

    # A run started in the background may ignore SIGINT; Ctrl-C is what is tested.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    thread = threading.Thread(target=heartbeat, daemon=True)
    thread.start()
    threading.Timer(1.5, _thread.interrupt_main).start()
    began = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            start(silent.url)
    finally:
        stop.set()
        thread.join()
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - began < 5, "Ctrl-C ended the wait"
    assert len([b for b in beats if b - began < 1.4]) > 40, "the heartbeat kept beating while the start waited"


async def _read_all_with_timeouts(read, timeout):
    """Reads until the end, each read bounded by a timeout that often fires."""
    out, timeouts = [], 0
    while True:
        try:
            item = await asyncio.wait_for(read(), timeout)
        except asyncio.TimeoutError:
            timeouts += 1
            continue
        except StopAsyncIteration:
            return out, timeouts
        if item is None:
            return out, timeouts
        out.append(item)


@pytest.mark.parametrize("kind", ["individual", "batches", "swaps"])
async def test_timed_out_reads_lose_nothing(devnet, devnet_record, kind):
    first, last = devnet_record["from_block"], devnet_record["to_block"]
    if kind == "individual":
        stream = quorvane.stream_individual_swaps(BOTH, first, last, None, [devnet.url], None, None, None)
        read = stream.recv
    elif kind == "batches":
        stream = quorvane.stream_dex_swaps(BOTH, first, last, None, 3, [devnet.url], None, None, None, None)
        read = stream.__anext__
    else:
        stream = quorvane.Client([devnet.url]).stream_swaps(BOTH, first, last, batch_size=3)
        read = stream.__anext__
    items, timeouts = await _read_all_with_timeouts(read, 0.003)
    assert timeouts > 0, "the timeouts did fire"
    if kind == "swaps":
        rows = items  # a PySwap reads like a row
    else:
        rows = [row for batch in items for row in batch.to_pylist()]
    assert sorted(map(key, rows)) == sorted(expected_by_key(devnet_record)), "every swap exactly once"


async def test_close_does_not_wait_for_a_pending_read(devnet, devnet_record, make_proxy):
    slow = make_proxy()
    slow.set_rule("eth_getLogs", latency_ms=20_000)
    first = devnet_record["from_block"]
    stream = quorvane.stream_dex_swaps(["uniswap_v2"], first, first, None, 1, [slow.url], None, None, None, None)
    pending = asyncio.ensure_future(stream.recv())
    await asyncio.sleep(0.5)
    assert not pending.done()
    began = time.monotonic()
    await asyncio.wait_for(stream.close(), 1.0)
    assert await asyncio.wait_for(pending, 1.0) is None, "the waiting read ends the stream"
    assert time.monotonic() - began < 1.0


def test_endpoint_secrets_never_reach_printed_text(devnet, make_proxy, run_python):
    proxy = make_proxy()
    port = proxy.url.rsplit(":", 1)[1].rstrip("/")
    secret_url = f"http://user:hunter2pass@127.0.0.1:{port}/v3/k3yK3yK3y0123456789"
    dead_url = "http://admin:topsecretpw@127.0.0.1:9/rpc?apikey=qu3ryK3y987"
    code = textwrap.dedent(
        f"""
        import asyncio, quorvane
        async def main():
            try:
                client = quorvane.Client([{secret_url!r}, {dead_url!r}])
            except Exception as e:
                print("exception:", e)
                client = None
            if client is not None:
                for call in (client.get_chain_id(), client.get_logs(1, 2, None)):
                    try:
                        print(await call)
                    except Exception as e:
                        print("exception:", e)
            try:
                quorvane.Client([{dead_url!r}])
            except Exception as e:
                print("exception:", e)
            try:
                s = quorvane.stream_dex_swaps(["uniswap_v2"], 1, 3, None, 1, [{secret_url!r}, {dead_url!r}],
                                              None, None, None, None)
            except Exception as e:
                print("exception:", e)
                return
            while True:
                try:
                    if await s.recv() is None:
                        break
                except Exception as e:
                    print("exception:", e)
        asyncio.run(main())
        """
    )
    done = run_python(code, env={"QUORVANE_LOG": "debug", "QUORVANE_LOG_STYLE": "never"})
    assert done.returncode == 0, done.stderr[-3000:]
    assert "exception:" in done.stdout, "the dead endpoint was named in some error"
    for secret in ("hunter2pass", "k3yK3yK3y0123456789", "topsecretpw", "qu3ryK3y987"):
        assert secret not in done.stdout and secret not in done.stderr, secret
    assert f"127.0.0.1:{port}" in done.stderr, "the host is still shown"


async def test_a_stream_stops_fetching_once_its_reader_leaves(devnet, devnet_record, make_proxy):
    proxy = make_proxy()
    proxy.set_rule("eth_getLogs", latency_ms=200)
    # Blocks before the swaps: chunk after chunk finds nothing, so the task never
    # sends and would only notice a closed reader at its next send.
    last = devnet_record["from_block"] - 1
    assert last > 30
    stream = quorvane.stream_dex_swaps(["uniswap_v2"], 1, last, None, 1, [proxy.url], None, None, 1, None)
    await asyncio.sleep(1.0)
    await stream.close()
    at_close = proxy.counters()["methods"].get("eth_getLogs", 0)
    await asyncio.sleep(1.5)
    assert proxy.counters()["methods"].get("eth_getLogs", 0) <= at_close + 1, "at most the request in flight"
