"""PySwap: the typed view over one swap row, its lookups and its conversions."""

import ast
import gc
import inspect
import weakref
from pathlib import Path

import pytest

import quorvane
from quorvane import PySwap

STUB = Path(__file__).resolve().parents[2] / "python" / "quorvane" / "__init__.pyi"

POOL = "0xB4e16d0168e52d35CaCD2c6185b44281Ec28C9Dc"
WETH = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"
USDC = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"
SENDER = "0x1111111111111111111111111111111111111111"
ROUTER = "0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D"


def full_row():
    """One row as a batch's to_pylist() gives it: all 28 columns."""
    return {
        "block_number": 18_000_123,
        "block_timestamp": 1_700_000_000,
        "tx_hash": "0x" + "ab" * 32,
        "log_index": 7,
        "dex_protocol": "uniswap_v2",
        "pool_address": POOL,
        "taker": ROUTER,
        "recipient": SENDER,
        "token0_address": USDC,
        "token1_address": WETH,
        "token0_symbol": "USDC",
        "token1_symbol": "WETH",
        "token0_decimals": 6,
        "token1_decimals": 18,
        "token_bought_address": USDC,
        "token_sold_address": WETH,
        "token_bought_symbol": "USDC",
        "token_sold_symbol": "WETH",
        "token_bought_amount_raw": "3012250000",
        "token_sold_amount_raw": "1500000000000000000",
        "token_bought_amount": 3012.25,
        "token_sold_amount": 1.5,
        "tx_from": SENDER,
        "tx_to": ROUTER,
        "gas_used": None,
        "price_weth_per_token": None,
        "value_usd": 3012.25,
        "value_usd_method": "stable",
    }


REQUIRED = ["block_number", "tx_hash", "log_index", "dex_protocol", "pool_address"]
OPTIONAL = [
    "block_timestamp",
    "tx_from",
    "tx_to",
    "token_sold_symbol",
    "token_bought_symbol",
    "token_sold_amount",
    "token_bought_amount",
]
ACCESSORS = REQUIRED + OPTIONAL


# ---- class surface ----------------------------------------------------------


def test_class_name_docstring_and_signature():
    assert (PySwap.__module__, PySwap.__name__) == ("quorvane", "PySwap")
    assert PySwap.__doc__ == "Lightweight typed wrapper over a Python dict representing a swap"
    assert PySwap.__text_signature__ == "(obj)"
    assert list(inspect.signature(PySwap).parameters) == ["obj"]


@pytest.mark.parametrize(
    "name,signature",
    [("get", "($self, key, default=None)"), ("keys", "($self)"), ("as_dict", "($self)")]
    + [(name, "($self)") for name in ACCESSORS],
)
def test_method_signatures_without_docstrings(name, signature):
    method = getattr(PySwap, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


def test_stub_lists_the_public_methods():
    tree = ast.parse(STUB.read_text())
    stub = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "PySwap")
    stubbed = {f.name for f in stub.body if isinstance(f, ast.FunctionDef) and not f.name.startswith("__")}
    public = {n for n in vars(PySwap) if not n.startswith("_")}
    assert stubbed == public


@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2), {}), ((), {"data": {}}), (({},), {"obj": {}})])
def test_constructor_takes_exactly_one_object(args, kwargs):
    with pytest.raises(TypeError):
        PySwap(*args, **kwargs)


@pytest.mark.parametrize("obj", [{}, [1, 2], (3,), None, 5, "text", object()], ids=repr)
def test_any_object_is_kept_unchanged(obj):
    assert PySwap(obj).as_dict() is obj
    assert PySwap(obj=obj).as_dict() is obj


# ---- typed accessors ---------------------------------------------------------


@pytest.mark.parametrize("name", ACCESSORS)
def test_accessor_reads_its_column(name):
    row = full_row()
    value = getattr(PySwap(row), name)()
    assert value == row[name]
    assert type(value) is type(row[name])


@pytest.mark.parametrize(
    "name,stored,expected",
    [
        ("block_number", 0, 0),
        ("block_number", 2**64 - 1, 2**64 - 1),
        ("log_index", True, 1),
        ("block_timestamp", -5, -5),
        ("block_timestamp", 2**63 - 1, 2**63 - 1),
        ("block_timestamp", -(2**63), -(2**63)),
        ("tx_hash", "", ""),
        ("dex_protocol", "uniswap_v3", "uniswap_v3"),
        ("pool_address", "0x\u00e9", "0x\u00e9"),
        # The float columns accept what Python converts to float.
        ("token_sold_amount", 3, 3.0),
        ("token_bought_amount", 0.0, 0.0),
    ],
)
def test_accessor_boundary_values(name, stored, expected):
    value = getattr(PySwap({name: stored}), name)()
    assert value == expected
    assert type(value) is type(expected)


class Text(str):
    pass


class Number(int):
    pass


@pytest.mark.parametrize(
    "name,stored,expected",
    [("tx_hash", Text("0xab"), "0xab"), ("tx_from", Text("0xcd"), "0xcd"), ("block_number", Number(4), 4),
     ("block_timestamp", Number(-4), -4)],
)
def test_results_are_plain_objects_built_from_the_value(name, stored, expected):
    value = getattr(PySwap({name: stored}), name)()
    assert value == expected
    assert type(value) is type(expected)


@pytest.mark.parametrize("name", OPTIONAL)
@pytest.mark.parametrize("stored", [None, "wrong", b"bytes", [1], 2**70, 1.5, 7], ids=repr)
def test_optional_accessors_give_none_for_none_and_wrong_types(name, stored):
    value = getattr(PySwap({name: stored}), name)()
    fits = {
        "block_timestamp": lambda v: type(v) is int and -(2**63) <= v < 2**63,
        "token_sold_amount": lambda v: type(v) in (int, float),
        "token_bought_amount": lambda v: type(v) in (int, float),
    }.get(name, lambda v: type(v) is str)
    if stored is not None and fits(stored):
        assert value == stored
    else:
        assert value is None


@pytest.mark.parametrize(
    "name,stored,error",
    [
        ("block_number", None, TypeError),
        ("block_number", "18000123", TypeError),
        ("block_number", 1.0, TypeError),
        ("block_number", -1, OverflowError),
        ("block_number", 2**64, OverflowError),
        ("log_index", None, TypeError),
        ("log_index", -3, OverflowError),
        ("tx_hash", None, TypeError),
        ("tx_hash", b"0xab", TypeError),
        ("dex_protocol", 2, TypeError),
        ("pool_address", None, TypeError),
    ],
)
def test_required_accessors_raise_the_conversion_error(name, stored, error):
    with pytest.raises(error):
        getattr(PySwap({name: stored}), name)()


@pytest.mark.parametrize("name", ACCESSORS)
def test_accessors_raise_key_error_for_a_missing_column(name):
    row = full_row()
    del row[name]
    with pytest.raises(KeyError) as info:
        getattr(PySwap(row), name)()
    assert info.value.args == (name,)


def test_accessors_index_any_mapping():
    class Row:
        def __getitem__(self, key):
            if key == "tx_from":
                return SENDER
            raise LookupError(key)

    swap = PySwap(Row())
    assert swap.tx_from() == SENDER
    with pytest.raises(LookupError):
        swap.tx_to()


# ---- get, keys, as_dict ------------------------------------------------------


@pytest.mark.parametrize(
    "obj,args,kwargs,expected",
    [
        (full_row(), ("tx_hash",), {}, "0x" + "ab" * 32),
        (full_row(), ("missing",), {}, None),
        (full_row(), ("missing", 0), {}, 0),
        (full_row(), (), {"key": "missing", "default": "d"}, "d"),
        # A stored None is a value, not an absence.
        (full_row(), ("gas_used", "d"), {}, None),
        # Any failure of the lookup gives the default, not only KeyError.
        ([1, 2], ("x", "d"), {}, "d"),
        (None, ("x",), {}, None),
    ],
)
def test_get(obj, args, kwargs, expected):
    assert PySwap(obj).get(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args,kwargs,text",
    [((5,), {}, "argument 'key'"), ((None, "d"), {}, "argument 'key'"), ((), {}, "key"), (("a", 1, 2), {}, "get()")],
)
def test_get_refuses_bad_arguments(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        PySwap(full_row()).get(*args, **kwargs)
    assert text in str(info.value)


def test_keys_is_the_dicts_own_view():
    row = full_row()
    keys = PySwap(row).keys()
    assert type(keys) is type({}.keys())
    assert list(keys) == list(row)
    row["extra"] = 1
    assert "extra" in keys


def test_keys_calls_whatever_keys_the_object_has():
    class Custom:
        def keys(self):
            return ("a", "b")

    assert PySwap(Custom()).keys() == ("a", "b")


@pytest.mark.parametrize(
    "obj,error",
    [([1, 2], AttributeError), (None, AttributeError), (5, AttributeError)],
    ids=repr,
)
def test_keys_propagates_the_objects_error(obj, error):
    with pytest.raises(error, match="keys"):
        PySwap(obj).keys()


def test_keys_propagates_an_error_raised_inside_keys():
    class Broken:
        def keys(self):
            raise ValueError("no keys today")

    with pytest.raises(ValueError, match="no keys today"):
        PySwap(Broken()).keys()


def test_as_dict_is_the_same_object_and_changes_show_through():
    row = full_row()
    swap = PySwap(row)
    assert swap.as_dict() is row
    assert swap.as_dict() is swap.as_dict()
    swap.as_dict()["tx_from"] = None
    swap.as_dict()["block_number"] = 42
    row["token_sold_symbol"] = "DAI"
    assert swap.tx_from() is None
    assert swap.block_number() == 42
    assert swap.token_sold_symbol() == "DAI"
    assert swap["block_number"] == 42


# ---- indexing and attribute fallback -----------------------------------------


def test_indexing():
    row = full_row()
    swap = PySwap(row)
    assert swap["taker"] == ROUTER
    assert swap["gas_used"] is None
    with pytest.raises(KeyError) as info:
        swap["missing"]
    assert info.value.args == ("missing",)


@pytest.mark.parametrize("key", [5, None, ("tx_hash",), b"tx_hash"], ids=repr)
def test_indexing_needs_a_str_key(key):
    with pytest.raises(TypeError, match="argument 'key'"):
        PySwap(full_row())[key]


def test_indexing_propagates_the_objects_error():
    with pytest.raises(TypeError, match="list indices"):
        PySwap([1, 2])["a"]


def test_attribute_fallback_reads_the_row():
    swap = PySwap(full_row())
    assert swap.taker == ROUTER
    assert swap.value_usd_method == "stable"
    assert swap.gas_used is None


def test_attribute_fallback_raises_key_error_not_attribute_error():
    swap = PySwap(full_row())
    with pytest.raises(KeyError) as info:
        swap.missing
    assert info.value.args == ("missing",)
    assert not isinstance(info.value, AttributeError)
    # hasattr only swallows AttributeError, so the KeyError comes through.
    with pytest.raises(KeyError):
        hasattr(swap, "missing")


@pytest.mark.parametrize("name", ACCESSORS + ["get", "keys", "as_dict"])
def test_methods_win_over_row_keys(name):
    swap = PySwap({name: "shadowed"})
    method = getattr(swap, name)
    assert inspect.isbuiltin(method)
    assert method.__self__ is swap
    assert method.__name__ == name


def test_normal_attributes_are_found_first():
    swap = PySwap({"__class__": "row", "__doc__": "row"})
    assert swap.__class__ is PySwap
    assert swap.__doc__ == PySwap.__doc__


def test_setting_attributes_is_refused():
    swap = PySwap(full_row())
    with pytest.raises(AttributeError):
        swap.tx_hash = "0x"


# ---- representation and lifetime -----------------------------------------------


@pytest.mark.parametrize(
    "obj",
    [full_row(), {}, {"a": [1, {"b": None}]}, [1, "two"], None, "text", 3.5],
    ids=["row", "empty", "nested", "list", "none", "str", "float"],
)
def test_repr_wraps_the_objects_own_repr(obj):
    swap = PySwap(obj)
    assert repr(swap) == "PySwap(" + repr(obj) + ")"
    assert str(swap) == repr(swap)


def test_repr_of_a_row_holding_its_own_swap():
    row = {"a": 1}
    swap = PySwap(row)
    row["self"] = swap
    assert repr(swap) == "PySwap({'a': 1, 'self': PySwap({...})})"


def test_reference_cycle_through_the_row_is_collected():
    class Marker:
        pass

    marker = Marker()
    probe = weakref.ref(marker)
    row = {"marker": marker}
    row["swap"] = PySwap(row)
    del marker, row
    gc.collect()
    assert probe() is None


def test_the_row_lives_as_long_as_the_swap():
    class Row(dict):
        pass

    row = Row(full_row())
    probe = weakref.ref(row)
    swap = PySwap(row)
    del row
    gc.collect()
    assert probe() is not None and swap.log_index() == 7
    del swap
    gc.collect()
    assert probe() is None
