"""The local test chain: anvil on a free loopback port, dressed up as
Ethereum mainnet where quorvane cares, with a known history of swaps.

    devnet = Devnet.start(chain_id=1)
    devnet.url, devnet.record, devnet.rpc("eth_blockNumber", [])
    devnet.stop()

Or as a process (from the repository root):

    python -m tests.devnet.devnet --chain-id 1 --record-file /tmp/record.json

prints ``DEVNET_URL=http://127.0.0.1:PORT`` once ready and runs until SIGTERM
or SIGINT.
"""

from __future__ import annotations

import argparse
import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import weakref
from pathlib import Path
from typing import Any, Callable

from . import contracts
from .child_env import child_env
from .chain import RpcClient, RpcError, to_int
from .scenario import GENESIS_TIMESTAMP, Scenario, build

__all__ = ["Devnet", "DevnetError", "RpcError"]

START_TIMEOUT = 30.0

_live: "weakref.WeakSet[Devnet]" = weakref.WeakSet()


class DevnetError(RuntimeError):
    """anvil did not come up, or the chain disagreed with the plan."""


def _tied_to_this_thread(args: list[str]) -> list[str]:
    """anvil must not outlive a test run killed without cleanup: setpriv
    gives it a parent-death signal before exec (no preexec_fn, which is unsafe
    once other threads run). That signal fires when the starting thread ends,
    so it is only asked for from the main thread."""
    setpriv = shutil.which("setpriv")
    if setpriv is None or threading.current_thread() is not threading.main_thread():
        return args
    return [setpriv, "--pdeathsig", "TERM", "--", *args]


class Devnet:
    """A running devnet. Use :meth:`start`; always :meth:`stop` (also done at
    interpreter exit)."""

    def __init__(self, process: subprocess.Popen, workdir: Path, url: str, chain_id: int):
        self._process = process
        self._workdir = workdir
        self.url = url
        self.chain_id = chain_id
        self._client = RpcClient(url)
        self._scenario: Scenario | None = None
        self.record: dict[str, Any] = {}

    # -- life cycle --------------------------------------------------------

    @classmethod
    def start(cls, chain_id: int = 1) -> "Devnet":
        """Start anvil, deploy everything, run the swap history. Raises
        DevnetError (with anvil's log tail) when any step fails."""
        helpers = contracts.compile_helpers()
        v2_code = contracts.uniswap_v2_factory_bytecode()
        v3_code = contracts.uniswap_v3_factory_bytecode()
        anvil = contracts.anvil_binary()

        workdir = Path(tempfile.mkdtemp(prefix="quorvane-devnet-"))
        log_path = workdir / "anvil.log"
        args = [
            str(anvil),
            "--host", "127.0.0.1",
            "--port", "0",  # anvil picks a free port and logs it
            "--chain-id", str(chain_id),
            "--order", "fifo",  # transactions land in the order they were sent
            "--timestamp", str(GENESIS_TIMESTAMP),  # reproducible block times
            "--accounts", "10",
        ]
        with open(log_path, "wb") as log:
            process = subprocess.Popen(
                _tied_to_this_thread(args), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env=child_env(),
            )
        try:
            url = cls._wait_for_listen(process, log_path)
            devnet = cls(process, workdir, url, chain_id)
        except BaseException:
            process.kill()
            process.wait()
            shutil.rmtree(workdir, ignore_errors=True)
            raise
        _live.add(devnet)
        try:
            got = to_int(devnet.rpc("eth_chainId", []))
            if got != chain_id:
                raise DevnetError(f"anvil reports chain id {got}, asked for {chain_id}")
            devnet._scenario, devnet.record = build(devnet._client, chain_id, helpers, v2_code, v3_code)
        except BaseException as exc:
            tail = devnet.log_tail()
            devnet.stop()
            if isinstance(exc, Exception) and not isinstance(exc, DevnetError):
                raise DevnetError(f"devnet start failed: {exc}\n--- anvil log tail ---\n{tail}") from exc
            raise
        return devnet

    @staticmethod
    def _wait_for_listen(process: subprocess.Popen, log_path: Path) -> str:
        deadline = time.monotonic() + START_TIMEOUT
        marker = b"Listening on "
        while time.monotonic() < deadline:
            text = log_path.read_bytes()
            at = text.find(marker)
            if at >= 0:
                end = text.find(b"\n", at)
                if end >= 0:
                    address = text[at + len(marker) : end].decode().strip()
                    return f"http://{address}"
            if process.poll() is not None:
                raise DevnetError(f"anvil exited with {process.returncode}:\n{text.decode(errors='replace')[-2000:]}")
            time.sleep(0.02)
        raise DevnetError("anvil did not start listening in time")

    def log_tail(self, limit: int = 3000) -> str:
        try:
            return (self._workdir / "anvil.log").read_text(errors="replace")[-limit:]
        except OSError:
            return ""

    def stop(self) -> None:
        """Stop anvil and remove its files. Safe to call more than once."""
        _live.discard(self)
        self._client.close()
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        shutil.rmtree(self._workdir, ignore_errors=True)

    @property
    def running(self) -> bool:
        return self._process.poll() is None

    def __enter__(self) -> "Devnet":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- use ---------------------------------------------------------------

    def rpc(self, method: str, params: list | tuple | None = None) -> Any:
        """One JSON-RPC call; an error object raises chain.RpcError."""
        return self._client.call(method, params or [])

    @property
    def accounts(self) -> list[str]:
        """anvil's unlocked dev accounts (checksummed); 0 deployed everything."""
        assert self._scenario is not None
        return list(self._scenario.accounts)

    def set_price(self, answer: int, updated_at: int | None = None) -> int:
        """Give the ETH/USD feed a new round, mined at once in a new block.
        updated_at None means the timestamp of that block. Returns its number.
        Swaps already recorded keep the price of their own block."""
        assert self._scenario is not None
        return self._scenario.set_price(answer, updated_at)

    def mine(self, n: int = 1) -> int:
        """Mine n empty blocks; returns the latest block number."""
        for _ in range(n):
            self.rpc("evm_mine", [])
        return to_int(self.rpc("eth_blockNumber", []))

    def write_record(self, path: str | os.PathLike) -> None:
        target = Path(path)
        target.parent.mkdir(parents=True, exist_ok=True)
        tmp = target.with_name(target.name + ".tmp")
        tmp.write_text(json.dumps(self.record, indent=1))
        os.replace(tmp, target)


@atexit.register
def _stop_all() -> None:
    for devnet in list(_live):
        devnet.stop()


def serve(chain_id: int, prepare: Callable[[Devnet], tuple[list[str], str]]) -> int:
    """Runs a devnet until SIGTERM or SIGINT. `prepare` adds to the fresh chain and
    returns the lines to print after "DEVNET_URL=..." and the ready note for
    standard error ("{seconds}" is filled in)."""
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())

    started = time.monotonic()
    devnet = Devnet.start(chain_id=chain_id)
    try:
        lines, ready = prepare(devnet)
        print(f"DEVNET_URL={devnet.url}", flush=True)
        for line in lines:
            print(line, flush=True)
        print(ready.format(seconds=f"{time.monotonic() - started:.1f}"), file=sys.stderr, flush=True)
        while not stopping.wait(0.5):
            if not devnet.running:
                print("anvil exited unexpectedly", file=sys.stderr)
                return 1
    finally:
        devnet.stop()
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tests.devnet.devnet", description=__doc__.split("\n\n")[0])
    parser.add_argument("--chain-id", type=int, default=1)
    parser.add_argument("--record-file", help="write the record (JSON) here once the chain is ready")
    args = parser.parse_args(argv)

    def prepare(devnet: Devnet) -> tuple[list[str], str]:
        if args.record_file:
            devnet.write_record(args.record_file)
        record = devnet.record
        return [], (
            f"devnet ready in {{seconds}}s: {len(record['swaps'])} swaps in blocks "
            f"{record['from_block']}..{record['to_block']}"
        )

    return serve(args.chain_id, prepare)


if __name__ == "__main__":
    sys.exit(main())
