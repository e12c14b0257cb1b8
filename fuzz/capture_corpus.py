"""Writes the fuzz seed corpus (fuzz/corpus/<target>/) from the test chain's own
answers: eth_getLogs, blocks, transactions, Multicall3 aggregate3 results, token
strings, error answers, a batch, and gzip bodies as the fault proxy sends them.

    python3 fuzz/capture_corpus.py          # from the repository root

Files are named for what they hold; each stays small (a few KiB at most). Only
the folders written here are replaced: the other targets' seeds are made by
hand and kept.
"""

from __future__ import annotations

import gzip
import hashlib
import http.client
import json
import shutil
import sys
import urllib.parse
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.devnet.chain import calldata, strip0x  # noqa: E402
from tests.devnet.devnet import Devnet  # noqa: E402
from tests.devnet.fault_proxy import FaultProxy  # noqa: E402
from tests.devnet.wire import gzip_bomb  # noqa: E402

CORPUS = ROOT / "fuzz" / "corpus"
MAX_FILE = 8 * 1024
LOG_TARGETS = ("log_answer_fast", "log_json", "log_answer_diff", "swap_answer_diff")


def post(url: str, payload, headers: dict[str, str] | None = None) -> bytes:
    """The raw answer body, as the wire carried it."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        conn.request("POST", parts.path or "/", json.dumps(payload).encode(),
                     {"Content-Type": "application/json", **(headers or {})})
        return conn.getresponse().read()
    finally:
        conn.close()


def rpc(url: str, method: str, params: list, id_: int = 1) -> bytes:
    return post(url, {"jsonrpc": "2.0", "id": id_, "method": method, "params": params})


class Writer:
    def __init__(self) -> None:
        self.count = 0
        self.cleared: set[str] = set()

    def put(self, target: str, name: str, body: bytes) -> None:
        if len(body) > MAX_FILE:
            raise SystemExit(f"{target}/{name}: {len(body)} bytes, more than a seed should be")
        folder = CORPUS / target
        if target not in self.cleared:
            shutil.rmtree(folder, ignore_errors=True)
            self.cleared.add(target)
        folder.mkdir(parents=True, exist_ok=True)
        digest = hashlib.sha1(body).hexdigest()[:8]
        (folder / f"{name}-{digest}").write_bytes(body)
        self.count += 1


def main() -> int:
    out = Writer()
    devnet = Devnet.start(chain_id=1)
    proxy = FaultProxy.start_in_thread(devnet.url)
    try:
        url, record = devnet.url, devnet.record
        mc = record["multicall3"]

        # eth_getLogs: blocks with one and two swaps, an empty range, a
        # filtered range, and error answers.
        swap_blocks = sorted({s["block_number"] for s in record["swaps"]})
        per_block = {b: sum(1 for s in record["swaps"] if s["block_number"] == b) for b in swap_blocks}
        busy = next(b for b in swap_blocks if per_block[b] == 2)
        lone = next(b for b in swap_blocks if per_block[b] == 1)
        empty = next(b for b in range(record["from_block"], record["to_block"]) if b not in per_block)
        log_answers = {
            "getlogs-one-swap": rpc(url, "eth_getLogs", [{"fromBlock": hex(lone), "toBlock": hex(lone)}]),
            "getlogs-busy-block": rpc(url, "eth_getLogs", [{"fromBlock": hex(busy), "toBlock": hex(busy)}]),
            "getlogs-empty": rpc(url, "eth_getLogs", [{"fromBlock": hex(empty), "toBlock": hex(empty)}]),
            "getlogs-pool": rpc(url, "eth_getLogs", [{
                "fromBlock": hex(record["from_block"]), "toBlock": hex(record["to_block"]),
                "address": record["pools"][-1]["address"]}]),
            "getlogs-bad-range": rpc(url, "eth_getLogs", [{"fromBlock": hex(lone + 1), "toBlock": hex(lone)}]),
            "getlogs-bad-params": rpc(url, "eth_getLogs", [{"fromBlock": "latest", "toBlock": "0xzz"}]),
        }
        # The same logs as the proxy repeats them (duplicate_logs).
        proxy.set_rule("eth_getLogs", duplicate_logs=True)
        log_answers["getlogs-duplicated"] = rpc(proxy.url, "eth_getLogs", [{"fromBlock": hex(lone), "toBlock": hex(lone)}])
        proxy.clear_rules()
        for target in LOG_TARGETS:
            for name, body in log_answers.items():
                out.put(target, name, body)

        # Other answers the general reader takes: a block, a transaction, numbers.
        tx_hash = record["swaps"][0]["tx_hash"]
        answers = {
            "block": rpc(url, "eth_getBlockByNumber", [hex(lone), False]),
            "block-missing": rpc(url, "eth_getBlockByNumber", [hex(10**9), False]),
            "transaction": rpc(url, "eth_getTransactionByHash", [tx_hash]),
            "chain-id": rpc(url, "eth_chainId", []),
            "block-number": rpc(url, "eth_blockNumber", []),
        }
        symbol_call = {"to": next(iter(record["tokens"])), "input": calldata("symbol()")}
        answers["eth-call"] = rpc(url, "eth_call", [symbol_call, "latest"])
        answers["revert"] = rpc(url, "eth_call", [{"to": record["router"], "input": "0xdeadbeef"}, "latest"])
        answers["unknown-method"] = rpc(url, "eth_noSuchMethod", [])
        answers["batch"] = post(url, [
            {"jsonrpc": "2.0", "id": 1, "method": "eth_chainId", "params": []},
            {"jsonrpc": "2.0", "id": 2, "method": "eth_blockNumber", "params": []},
            {"jsonrpc": "2.0", "id": 3, "method": "eth_noSuchMethod", "params": []},
        ])
        for name in ("block", "transaction", "chain-id"):
            out.put("log_json", name, answers[name])
        for name, body in answers.items():
            out.put("json_rpc_message", name, body)
        out.put("json_rpc_message", "getlogs-one-swap", log_answers["getlogs-one-swap"])

        # Multicall3: aggregate3 over every token's symbol, name and decimals
        # (bytes32 symbols and reverting names included), and the chain queries.
        calls = []
        for token in list(record["tokens"])[:6]:
            for signature in ("symbol()", "name()", "decimals()"):
                calls.append((token, True, bytes.fromhex(strip0x(calldata(signature)))))
        strings = {}
        for size in (1, 3, len(calls)):
            data = calldata("aggregate3((address,bool,bytes)[])", calls[:size])
            answer = json.loads(rpc(url, "eth_call", [{"to": mc, "input": data}, "latest"]))
            result = bytes.fromhex(strip0x(answer["result"]))
            out.put("multicall", f"aggregate3-result-{size}", bytes([size]) + result)
            out.put("multicall", f"aggregate3-call-{size}", bytes([size]) + bytes.fromhex(strip0x(data)))
        for signature in ("getChainId()", "getBlockNumber()"):
            answer = json.loads(rpc(url, "eth_call", [{"to": mc, "input": calldata(signature)}, "latest"]))
            out.put("multicall", signature.rstrip("()"), bytes([1]) + bytes.fromhex(strip0x(answer["result"])))

        # ABI strings: what tokens answer for symbol() and name(), bytes32 ones too.
        for address, token in record["tokens"].items():
            for signature in ("symbol()", "name()"):
                answer = json.loads(rpc(url, "eth_call", [{"to": address, "input": calldata(signature)}, "latest"]))
                if "result" in answer:
                    strings[f"{token['symbol'] or 'token'}-{signature.rstrip('()')}"] = bytes.fromhex(strip0x(answer["result"]))
        for name, body in strings.items():
            out.put("abi_string", name, body)

        # gzip: answers as the proxy compresses them, zlib framing, two members,
        # a cut body and a small bomb.
        proxy.set_default(gzip="force")
        for name in ("getlogs-busy-block", "chain-id"):
            params = {"getlogs-busy-block": ("eth_getLogs", [{"fromBlock": hex(busy), "toBlock": hex(busy)}]),
                      "chain-id": ("eth_chainId", [])}[name]
            body = post(proxy.url, {"jsonrpc": "2.0", "id": 1, "method": params[0], "params": params[1]},
                        {"Accept-Encoding": "gzip"})
            if body[:2] != b"\x1f\x8b":
                raise SystemExit(f"the proxy did not gzip the {name} answer")
            out.put("gzip", f"proxy-{name}", body)
            if name == "getlogs-busy-block":
                out.put("gzip", "proxy-truncated", body[: len(body) // 2])
        proxy.set_default()
        plain = log_answers["getlogs-one-swap"]
        out.put("gzip", "zlib", zlib.compress(plain))
        out.put("gzip", "two-members", gzip.compress(plain[:100]) + gzip.compress(plain[100:]))
        out.put("gzip", "bomb-64k", gzip_bomb(64 * 1024, chunk_size=16 * 1024))

        # Endpoint URLs: the test chain's and the proxy's, and the shapes users write.
        for name, text in {
            "devnet": url,
            "proxy": proxy.url,
            "https-path-key": "https://eth-mainnet.example.com/v2/KEY123",
            "userinfo": "https://user:p%40ss@rpc.example.org:8545/v3/abc?apikey=x#frag",
            "ipv6": "http://[::1]:8545/",
            "ipv4-no-path": "http://127.0.0.1",
            "backslashes": "HTTPS:\\\\Example.COM\\rpc",
        }.items():
            out.put("endpoint_url", name, text.encode())
    finally:
        proxy.stop_in_thread()
        devnet.stop()
    print(f"wrote {out.count} seeds under {CORPUS.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
