"""Answer rewriting for the fault proxy: what a matching JSON-RPC call gets
back instead of (or on top of) the upstream's honest answer.

Each action is parsed once, when its rule is set (``parse``), and then used in
three steps of one call's life in the proxy:

* ``before`` -- may answer the call at once (``null_result``, ``empty_logs``,
  a block above a lagging head) or change what goes upstream (``head_lag``
  turns ``"latest"`` into the lagging head);
* ``after`` -- alters the forwarded answer (log selection, order and fields,
  the chain id, a lagging ``eth_blockNumber``...);
* ``relabel`` -- the last touch, ``wrong_id``, also on answers of ``before``.

The actions themselves are documented in ``fault_proxy``'s module docstring.
"""

from __future__ import annotations

import copy
import json
import random
import re
from typing import Any

__all__ = ["ACTIONS", "Answer", "parse", "describe", "acts_on", "needs_head", "before", "after", "relabel", "block_number"]

GET_CHAIN_ID_SELECTOR = "0x3408e470"  # Multicall3 getChainId()
AGGREGATE3_SELECTOR = "0x82ad56cb"  # Multicall3 aggregate3((address,bool,bytes)[])

_ADDRESS = re.compile(r"^0x[0-9a-fA-F]{40}$")
_WORD = re.compile(r"^0x[0-9a-fA-F]{64}$")

_LOGS = frozenset({"eth_getLogs"})
_HEAD = frozenset({"eth_blockNumber", "eth_getLogs", "eth_getBlockByNumber", "eth_call"})
_CHAIN = frozenset({"eth_chainId", "net_version", "eth_call"})
# Which calls each action acts on; None: any call.
_METHODS: dict[str, frozenset | None] = {
    "empty_logs": _LOGS,
    "drop_logs": _LOGS,
    "reorder_logs": _LOGS,
    "removed_logs": _LOGS,
    "shift_logs": _LOGS,
    "log_address": _LOGS,
    "log_topic0": _LOGS,
    "null_result": None,
    "null_field": None,
    "delete_field": None,
    "chain_id": _CHAIN,
    "wrong_id": None,
    "string_ids": None,
    "head_lag": _HEAD,
}
ACTIONS = tuple(_METHODS)

_HEAD_TAGS = ("latest", "pending")


# ------------------------------------------------------------------ parsing


def _flag(name: str, value: Any) -> bool | None:
    if not isinstance(value, bool):
        raise ValueError(f"{name} must be true or false, got {value!r}")
    return True if value else None


def _int(name: str, value: Any, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise ValueError(f"{name} must be an integer >= {least}, got {value!r}")
    return value


def _selector(name: str, value: Any) -> Any:
    """``true``/``"all"``: every log; N: every Nth (the Nth, 2Nth...); a list:
    those positions, 0-based, negative from the end."""
    if value is False or value is None:
        return None
    if value is True or value == "all":
        return "all"
    if isinstance(value, int) and not isinstance(value, bool):
        return _int(name, value, 1)
    if isinstance(value, (list, tuple)) and all(isinstance(v, int) and not isinstance(v, bool) for v in value):
        return [int(v) for v in value]
    raise ValueError(f"{name} must be true, 'all', an integer >= 1 or a list of positions, got {value!r}")


def _fields(name: str, value: Any) -> list[str] | None:
    if isinstance(value, str) and value:
        return [value]
    if isinstance(value, (list, tuple)) and value and all(isinstance(v, str) and v for v in value):
        return list(value)
    raise ValueError(f"{name} must be a field name or a list of them, got {value!r}")


def _quantity(name: str, value: Any) -> int:
    if isinstance(value, str):
        try:
            value = int(value, 16) if value.lower().startswith("0x") else int(value)
        except ValueError:
            raise ValueError(f"{name} must be an integer or a hex quantity, got {value!r}") from None
    return _int(name, value, 0)


def parse(name: str, value: Any) -> Any:
    """The parsed form of one action, or None when the value turns it off.
    Raises ValueError for values it cannot use."""
    if name in ("empty_logs", "null_result"):
        return _flag(name, value)
    if name in ("drop_logs", "removed_logs"):
        return _selector(name, value)
    if name == "reorder_logs":
        if value in (None, False):
            return None
        if value in ("reverse", "shuffle"):
            return {"shuffle": 0} if value == "shuffle" else "reverse"
        if isinstance(value, dict) and set(value) == {"shuffle"}:
            return {"shuffle": _int("reorder_logs shuffle seed", value["shuffle"], 0)}
        raise ValueError(f"reorder_logs must be 'reverse', 'shuffle' or {{'shuffle': seed}}, got {value!r}")
    if name == "shift_logs":
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError(f"shift_logs must be an integer (blocks), got {value!r}")
        return value or None
    if name == "log_address":
        if not isinstance(value, str) or not _ADDRESS.match(value):
            raise ValueError(f"log_address must be a 20-byte hex address, got {value!r}")
        return value.lower()
    if name == "log_topic0":
        if not isinstance(value, str) or not _WORD.match(value):
            raise ValueError(f"log_topic0 must be a 32-byte hex word, got {value!r}")
        return value.lower()
    if name in ("null_field", "delete_field"):
        return _fields(name, value)
    if name == "chain_id":
        return _quantity(name, value)
    if name == "wrong_id":
        if value is False or value is None:
            return None
        if value is True or isinstance(value, (int, str)):
            return value
        raise ValueError(f"wrong_id must be true, a number or a string, got {value!r}")
    if name == "head_lag":
        return _int(name, value, 0) or None
    if name == "string_ids":
        return _flag(name, value)
    raise ValueError(f"unknown rule action {name!r}")


def describe(actions: dict[str, Any]) -> dict[str, Any]:
    return {name: copy.deepcopy(value) for name, value in actions.items()}


def acts_on(actions: dict[str, Any], method: str | None) -> bool:
    for name in actions:
        methods = _METHODS[name]
        if methods is None or method in methods:
            return True
    return False


def needs_head(actions: dict[str, Any], method: str | None) -> bool:
    return "head_lag" in actions and method in _HEAD


# ------------------------------------------------------------------ blocks


def block_number(value: Any, head: int | None) -> int | None:
    """A block parameter as a number: hex quantities and integers as they
    are, ``earliest`` 0, the head for the other tags (also for ``safe`` and
    ``finalized``, close enough for range checks) and for a missing one."""
    if value is None:
        return head
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, str):
        text = value.strip().lower()
        if text == "earliest":
            return 0
        if text in ("latest", "pending", "safe", "finalized"):
            return head
        if text.startswith("0x"):
            try:
                return int(text, 16)
            except ValueError:
                return None
    return None


def _filter(call: dict) -> dict | None:
    params = call.get("params")
    if isinstance(params, list) and params and isinstance(params[0], dict):
        return params[0]
    return None


def _is_tag(value: Any, tags: tuple[str, ...]) -> bool:
    return isinstance(value, str) and value.strip().lower() in tags


# --------------------------------------------------------------- the steps


class Answer:
    """A call answered by the proxy itself: ``result`` or ``error``."""

    __slots__ = ("result", "error")

    def __init__(self, result: Any = None, error: dict | None = None):
        self.result, self.error = result, error


def before(actions: dict[str, Any], call: dict, head: int | None) -> Answer | dict:
    """An Answer for a call the proxy answers itself, else the call to send
    upstream (``call`` itself when unchanged, never modified in place)."""
    method = call.get("method")
    if actions.get("null_result"):
        return Answer(None)
    if method == "eth_getLogs" and actions.get("empty_logs"):
        return Answer([])
    lag = actions.get("head_lag")
    if lag is None or head is None or method not in _HEAD:
        return call
    lagging = max(head - lag, 0)
    params = call.get("params")
    if method == "eth_blockNumber":
        return Answer(hex(lagging))
    if method == "eth_getLogs":
        flt = _filter(call)
        if flt is None or "blockHash" in flt:
            return call  # a block by hash: its logs are filtered in after()
        start = block_number(flt.get("fromBlock"), lagging)
        if start is not None and start > lagging:
            return Answer([])
        end = block_number(flt.get("toBlock"), lagging)
        sent = copy.deepcopy(call)
        sent_flt = sent["params"][0]
        for key, value in (("fromBlock", start), ("toBlock", end)):
            if value is not None and (key not in flt or _is_tag(flt[key], _HEAD_TAGS) or value > lagging):
                sent_flt[key] = hex(min(value, lagging))
        return sent
    if method == "eth_getBlockByNumber":
        if not isinstance(params, list) or not params:
            return call
        number = block_number(params[0], lagging)
        if number is not None and number > lagging:
            return Answer(None)
        if _is_tag(params[0], _HEAD_TAGS):
            sent = copy.deepcopy(call)
            sent["params"][0] = hex(lagging)
            return sent
        return call
    # eth_call: evaluated at the lagging head; a later block is unknown there.
    if not isinstance(params, list) or len(params) < 2:
        return call
    number = block_number(params[1], lagging) if not isinstance(params[1], dict) else None
    if number is not None and number > lagging:
        return Answer(error={"code": -32000, "message": "header not found"})
    if _is_tag(params[1], _HEAD_TAGS):
        sent = copy.deepcopy(call)
        sent["params"][1] = hex(lagging)
        return sent
    return call


def _chosen(selector: Any, count: int) -> set[int]:
    if selector == "all":
        return set(range(count))
    if isinstance(selector, int):
        return set(range(selector - 1, count, selector))
    return {i if i >= 0 else count + i for i in selector if -count <= i < count}


def _reorder(logs: list, how: Any) -> list:
    if how == "reverse":
        return logs[::-1]
    order = list(range(len(logs)))
    random.Random(how["shuffle"]).shuffle(order)
    if len(order) > 1 and order == sorted(order):
        order = order[1:] + order[:1]  # a shuffle that changed nothing would hide the fault
    return [logs[i] for i in order]


def _rewrite_logs(actions: dict[str, Any], logs: list) -> list:
    if "drop_logs" in actions:
        gone = _chosen(actions["drop_logs"], len(logs))
        logs = [log for i, log in enumerate(logs) if i not in gone]
    if "reorder_logs" in actions:
        logs = _reorder(logs, actions["reorder_logs"])
    if "removed_logs" in actions:
        for i in _chosen(actions["removed_logs"], len(logs)):
            if isinstance(logs[i], dict):
                logs[i] = {**logs[i], "removed": True}
    edits = {k: actions[k] for k in ("shift_logs", "log_address", "log_topic0") if k in actions}
    if edits:
        out = []
        for log in logs:
            if isinstance(log, dict):
                log = dict(log)
                if "shift_logs" in edits:
                    number = block_number(log.get("blockNumber"), None)
                    if number is not None:
                        log["blockNumber"] = hex(max(number + edits["shift_logs"], 0))
                if "log_address" in edits:
                    log["address"] = edits["log_address"]
                if "log_topic0" in edits:
                    topics = list(log.get("topics") or [])
                    log["topics"] = [edits["log_topic0"], *topics[1:]]
            out.append(log)
        logs = out
    return logs


def _edit_fields(actions: dict[str, Any], result: Any) -> Any:
    nulled, deleted = actions.get("null_field") or [], actions.get("delete_field") or []

    def edit(obj: Any) -> Any:
        if not isinstance(obj, dict):
            return obj
        obj = {k: v for k, v in obj.items() if k not in deleted}
        for name in nulled:
            obj[name] = None
        return obj

    if isinstance(result, list):
        return [edit(item) for item in result]
    return edit(result)


def _uint256(value: int) -> str:
    return "0x" + format(value, "064x")


def _multicall_chain_id(call: dict, result: Any, chain_id: int) -> Any:
    """The getChainId() answers inside an eth_call to Multicall3, direct or
    through aggregate3, replaced; any other eth_call result as it came."""
    params = call.get("params")
    if not isinstance(params, list) or not params or not isinstance(params[0], dict) or not isinstance(result, str):
        return result
    to = str(params[0].get("to", "")).lower()
    data = str(params[0].get("data", params[0].get("input", ""))).lower()
    if data == GET_CHAIN_ID_SELECTOR:
        return _uint256(chain_id)
    if not data.startswith(AGGREGATE3_SELECTOR):
        return result
    from eth_abi import decode, encode  # only this path needs it

    try:
        (inner,) = decode(["(address,bool,bytes)[]"], bytes.fromhex(data[10:]))
        (answers,) = decode(["(bool,bytes)[]"], bytes.fromhex(result[2:]))
    except Exception:  # noqa: BLE001 - not a well-formed aggregate3: leave it be
        return result
    if len(inner) != len(answers):
        return result
    changed = False
    out = []
    for (target, _, data_in), (ok, data_out) in zip(inner, answers):
        if target.lower() == to and data_in[:4].hex() == GET_CHAIN_ID_SELECTOR[2:] and ok:
            data_out = chain_id.to_bytes(32, "big")
            changed = True
        out.append((ok, data_out))
    return "0x" + encode(["(bool,bytes)[]"], [out]).hex() if changed else result


def after(actions: dict[str, Any], call: dict, answer: dict, head: int | None) -> None:
    """Rewrites a forwarded answer that carries a result, in place."""
    if "result" not in answer:
        return
    method = call.get("method")
    result = answer["result"]
    lag = actions.get("head_lag")
    if method == "eth_getLogs" and isinstance(result, list):
        if lag is not None and head is not None:
            lagging = max(head - lag, 0)
            result = [
                log
                for log in result
                if not isinstance(log, dict) or (block_number(log.get("blockNumber"), None) or 0) <= lagging
            ]
        result = _rewrite_logs(actions, result)
    if "chain_id" in actions:
        chain_id = actions["chain_id"]
        if method == "eth_chainId":
            result = hex(chain_id)
        elif method == "net_version":
            result = str(chain_id)
        elif method == "eth_call":
            result = _multicall_chain_id(call, result, chain_id)
    if "null_field" in actions or "delete_field" in actions:
        result = _edit_fields(actions, result)
    answer["result"] = result


def relabel(actions: dict[str, Any], answer: dict, taken: set[str]) -> None:
    """``string_ids``: a numeric id comes back as its decimal text.
    ``wrong_id``: the answer carries an id other than its call's; ``taken``
    holds the ids of the request (as JSON text), which an automatic one avoids."""
    if actions.get("string_ids"):
        # Valid JSON-RPC all the same: an id may be a string.
        current = answer.get("id")
        if isinstance(current, int) and not isinstance(current, bool):
            answer["id"] = str(current)
    wrong = actions.get("wrong_id")
    if wrong is None:
        return
    if wrong is not True:
        answer["id"] = wrong
        return
    current = answer.get("id")
    candidate: Any
    if isinstance(current, int) and not isinstance(current, bool):
        candidate = current + 1_000_000
    elif isinstance(current, str):
        candidate = f"{current}-wrong"
    else:
        candidate = 1_000_000
    while json.dumps(candidate) in taken:
        candidate = candidate + 1 if isinstance(candidate, int) else candidate + "'"
    answer["id"] = candidate
