"""The module's exception types and how error values become them."""

import pytest

import quorvane
from quorvane import _quorvane as native

KINDS = [
    ("InvalidAddress", "InvalidAddressError", "Invalid address: "),
    ("Rpc", "RpcError", "RPC error: "),
    ("Protocol", "ProtocolError", "Protocol error: "),
    ("Config", "ConfigError", "Configuration error: "),
    ("Parsing", "ParsingError", "Parsing error: "),
    ("Stream", "StreamError", "Stream error: "),
]


def test_module_docstring_and_exception_names_in_order():
    assert quorvane.__doc__ == "Python module definition"
    names = [n for n in quorvane.__all__ if n.endswith("Error")]
    assert names == [
        "QuorvaneError",
        "InvalidAddressError",
        "RpcError",
        "ProtocolError",
        "ConfigError",
        "ParsingError",
        "StreamError",
    ]


def test_exception_hierarchy_and_qualified_names():
    assert issubclass(quorvane.QuorvaneError, Exception)
    assert quorvane.QuorvaneError.__module__ == "quorvane"
    assert quorvane.QuorvaneError.__name__ == "QuorvaneError"
    assert quorvane.QuorvaneError.__doc__ is None
    for _, attr, _ in KINDS:
        exc_type = getattr(quorvane, attr)
        assert exc_type.__bases__ == (quorvane.QuorvaneError,)
        assert f"{exc_type.__module__}.{exc_type.__name__}" == f"quorvane.{attr}"
        assert exc_type.__doc__ is None
        # One type object per process, shared by the extension and the package.
        assert getattr(native, attr) is exc_type


@pytest.mark.parametrize("kind,attr,prefix", KINDS)
def test_error_values_raise_their_kind_with_the_bare_message(kind, attr, prefix):
    message = "Invalid address format: 0xzz" if kind == "InvalidAddress" else "something failed"
    with pytest.raises(getattr(quorvane, attr)) as info:
        native._raise_error(kind, message)
    exc = info.value
    assert isinstance(exc, quorvane.QuorvaneError)
    assert isinstance(exc, Exception)
    assert exc.args == (message,)
    assert str(exc) == message
    # The display prefix belongs to log lines, never to the exception message.
    assert native._display_error(kind, message) == prefix + message


def test_rpc_error_carries_only_the_outermost_message():
    with pytest.raises(quorvane.RpcError) as info:
        native._raise_error("Rpc", "Failed to connect to any of the provided RPC URLs", "connection refused")
    assert str(info.value) == "Failed to connect to any of the provided RPC URLs"
    assert native._display_error("Rpc", "outer") == "RPC error: outer"
