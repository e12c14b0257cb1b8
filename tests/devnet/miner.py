"""A miner for following tests: new swap blocks every few hundred
milliseconds, and now and then the last few blocks replaced by others
(`anvil_rollback`, then different swaps), as a chain's head behaves."""

from __future__ import annotations

import random
import threading
import time

from .bulk import run_bulk_swaps


class Miner(threading.Thread):
    def __init__(self, devnet, seed: int, interval: float = 0.3, reorg_chance: float = 0.3, max_depth: int = 5,
                 floor: int | None = None) -> None:  # fmt: skip
        super().__init__(daemon=True, name="devnet-miner")
        self.devnet = devnet
        self.random = random.Random(seed)
        self.interval = interval
        self.reorg_chance = reorg_chance
        self.max_depth = max_depth
        # Never roll back to this block or below (the backfill the test checked).
        self.floor = floor if floor is not None else self.head()
        self.rounds = 0
        self.reorgs: list[int] = []  # depth of each rollback
        self.error: BaseException | None = None
        self._halt = threading.Event()
        self._lock = threading.Lock()

    def head(self) -> int:
        return int(self.devnet.rpc("eth_blockNumber", []), 16)

    def step(self) -> None:
        """One round: maybe replace the last blocks, then new swaps."""
        with self._lock:
            head = self.head()
            if self.random.random() < self.reorg_chance and head - self.max_depth > self.floor:
                self._replace(self.random.randint(1, self.max_depth))
            run_bulk_swaps(self.devnet, swaps=self.random.randint(2, 6), swaps_per_tx=2, txs_per_block=1,
                           divisor=self.random.randint(3_000, 9_000))  # fmt: skip
            self.rounds += 1

    def rollback(self, depth: int) -> None:
        """Replaces the last `depth` blocks: a block no chain had before comes
        first (a transfer of a value never sent), so that the new chain differs
        from the old from there on; the same transactions mined again at the
        same times would give the same blocks."""
        with self._lock:
            self._replace(depth)

    def replace_from(self, number: int) -> None:
        """Replaces every block from `number` on."""
        with self._lock:
            self._replace(max(1, self.head() - number + 1))

    def _replace(self, depth: int) -> None:
        self.devnet.rpc("anvil_rollback", [depth])
        accounts = self.devnet.accounts
        self.devnet.rpc("eth_sendTransaction",
                        [{"from": accounts[9], "to": accounts[8], "value": hex(time.time_ns())}])  # fmt: skip
        self.reorgs.append(depth)

    def run(self) -> None:
        try:
            while not self._halt.is_set():
                self.step()
                self._halt.wait(self.interval)
        except BaseException as error:  # handed to the test by stop()
            self.error = error

    def stop(self) -> None:
        self._halt.set()
        self.join(timeout=60)
        if self.error is not None:
            raise self.error
