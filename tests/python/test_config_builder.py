"""PyConfigBuilder: signatures, what each setter stores, refused arguments, and
clients built on the test chain."""

import ast
import asyncio
import fractions
import inspect
import math
import textwrap
from pathlib import Path

import pytest

import quorvane

UNREACHABLE = "http://127.0.0.1:1"
STUB = Path(__file__).resolve().parents[2] / "python" / "quorvane" / "__init__.pyi"


def run_query(client):
    """Awaits get_chain_id() from synchronous test code; the awaitable is made inside the loop."""

    async def wrapper():
        return await client.get_chain_id()

    return asyncio.run(wrapper())


DEFAULTS = {
    "max_concurrent_requests": 10,
    "cache_size": 1000,
    "connection_timeout": (2, 0),
    "call_batch_wait": (0, 10_000_000),
    "batch_size": 1,
    "failure_threshold": 5,
    "recovery_timeout": (30, 0),
    "success_threshold": 3,
    "volume_filter": None,
    "token_whitelist": None,
    "token_blacklist": None,
    "streaming_mode": "Balanced",
    "streaming_batch_size": 1,
    "max_concurrent_batches": 4,
    "providers_to_race": 2,
    "shard_logs": False,
    "provider_strategy": "race",
    "network_overrides": None,
    "routers": None,
}


def configured_builder():
    """A builder with every settable field away from its default, so that a refused
    call which reset something would show."""
    builder = quorvane.PyConfigBuilder()
    builder.rpc_urls(["http://one.invalid", "http://two.invalid"])
    builder.max_concurrent_requests(3)
    builder.cache_size(17)
    builder.batch_size(40)
    builder.circuit_breaker(7, 1234, 2)
    builder.volume_filter(12.5)
    builder.token_whitelist(["0xWhite"])
    builder.token_blacklist(["0xBlack"])
    builder.providers_to_race(4)
    builder.shard_logs(True)
    builder.provider_strategy("shard")
    return builder


# ---- class surface ----------------------------------------------------------


def test_class_name_docstring_and_signature():
    cls = quorvane.PyConfigBuilder
    assert (cls.__module__, cls.__name__) == ("quorvane", "PyConfigBuilder")
    assert cls.__doc__ == "Python wrapper for ConfigBuilder"
    assert cls.__text_signature__ == "()"
    assert list(inspect.signature(cls).parameters) == []


def test_public_order_puts_the_builder_after_client():
    names = quorvane.__all__
    assert names.index("Client") + 1 == names.index("PyConfigBuilder")
    assert names.index("PyConfigBuilder") < names.index("PySwap") < names.index("QuorvaneError")


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("rpc_urls", "($self, urls)", "Set RPC URLs"),
        ("max_concurrent_requests", "($self, max)", "Set maximum concurrent requests"),
        ("cache_size", "($self, size)", "Set cache size"),
        ("batch_size", "($self, size)", "Set batch size"),
        (
            "circuit_breaker",
            "($self, failure_threshold, recovery_timeout_ms, success_threshold)",
            "Configure circuit breaker",
        ),
        ("volume_filter", "($self, min_volume)", "Enable adaptive batch sizing\nSet volume filter"),
        ("token_whitelist", "($self, whitelist)", "Set token whitelist"),
        ("token_blacklist", "($self, blacklist)", "Set token blacklist"),
        ("providers_to_race", "($self, count)", "Set number of providers to race per request"),
        ("shard_logs", "($self, enable)", "Enable or disable sharding of log requests"),
        ("provider_strategy", "($self, strategy)", 'Set provider strategy: "race" or "shard"'),
        ("build_client", "($self)", "Build the configuration and create a client"),
    ],
)
def test_method_signatures_and_docstrings(name, signature, doc):
    method = getattr(quorvane.PyConfigBuilder, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_stub_lists_the_public_methods():
    tree = ast.parse(STUB.read_text())
    stub = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "PyConfigBuilder")
    stubbed = {f.name for f in stub.body if isinstance(f, ast.FunctionDef)} - {"__init__"}
    public = {n for n in vars(quorvane.PyConfigBuilder) if not n.startswith("_")}
    assert stubbed == public


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"rpc_urls": ["x"]}), ((None,), {})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError, match="PyConfigBuilder"):
        quorvane.PyConfigBuilder(*args, **kwargs)


def test_fresh_builder_holds_the_defaults():
    config = quorvane.PyConfigBuilder()._config()
    urls = config.pop("rpc_urls")
    assert len(urls) == 2 and all(u.startswith("https://") for u in urls)
    config.pop("request_timeout")
    assert config == DEFAULTS


def test_builders_do_not_share_their_record():
    first, second = quorvane.PyConfigBuilder(), quorvane.PyConfigBuilder()
    first.cache_size(5)
    assert second._config()["cache_size"] == 1000


# ---- setters ----------------------------------------------------------------


@pytest.mark.parametrize(
    "method,args,kwargs,changes",
    [
        ("rpc_urls", (["http://a", "http://b"],), {}, {"rpc_urls": ["http://a", "http://b"]}),
        ("rpc_urls", (), {"urls": ("http://c",)}, {"rpc_urls": ["http://c"]}),
        ("rpc_urls", ([],), {}, {"rpc_urls": []}),
        ("max_concurrent_requests", (0,), {}, {"max_concurrent_requests": 0}),
        ("max_concurrent_requests", (), {"max": 2**64 - 1}, {"max_concurrent_requests": 2**64 - 1}),
        ("cache_size", (), {"size": 7}, {"cache_size": 7}),
        ("batch_size", (250,), {}, {"batch_size": 250}),
        (
            "circuit_breaker",
            (3, 2500, 1),
            {},
            {"failure_threshold": 3, "recovery_timeout": (2, 500_000_000), "success_threshold": 1},
        ),
        (
            "circuit_breaker",
            (5, 1500, 3),
            {},
            {"failure_threshold": 5, "recovery_timeout": (1, 500_000_000), "success_threshold": 3},
        ),
        (
            "circuit_breaker",
            (),
            {"success_threshold": 0, "failure_threshold": 0, "recovery_timeout_ms": 0},
            {"failure_threshold": 0, "recovery_timeout": (0, 0), "success_threshold": 0},
        ),
        (
            "circuit_breaker",
            (9, 7),
            {"success_threshold": 4},
            {"failure_threshold": 9, "recovery_timeout": (0, 7_000_000), "success_threshold": 4},
        ),
        ("volume_filter", (0,), {}, {"volume_filter": 0.0}),
        ("volume_filter", (-2.5,), {}, {"volume_filter": -2.5}),
        ("volume_filter", (), {"min_volume": fractions.Fraction(1, 4)}, {"volume_filter": 0.25}),
        ("volume_filter", (True,), {}, {"volume_filter": 1.0}),
        ("token_whitelist", ([],), {}, {"token_whitelist": []}),
        ("token_whitelist", (["0xA", "0xB"],), {}, {"token_whitelist": ["0xA", "0xB"]}),
        ("token_blacklist", (), {"blacklist": ("0xC",)}, {"token_blacklist": ["0xC"]}),
        ("providers_to_race", (0,), {}, {"providers_to_race": 1}),
        ("providers_to_race", (1,), {}, {"providers_to_race": 1}),
        ("providers_to_race", (), {"count": 5}, {"providers_to_race": 5}),
        ("shard_logs", (True,), {}, {"shard_logs": True}),
        ("provider_strategy", ("shard",), {}, {"provider_strategy": "shard"}),
    ],
)
def test_setter_changes_only_its_fields(method, args, kwargs, changes):
    builder = quorvane.PyConfigBuilder()
    before = builder._config()
    assert getattr(builder, method)(*args, **kwargs) is None
    after = builder._config()
    assert after == {**before, **changes}
    for key, value in changes.items():
        assert type(after[key]) is type(value), key


def test_volume_filter_stores_not_a_number():
    builder = quorvane.PyConfigBuilder()
    builder.volume_filter(float("nan"))
    assert math.isnan(builder._config()["volume_filter"])


def test_volume_filter_takes_anything_with_float():
    class Volume:
        def __float__(self):
            return 3.5

    builder = quorvane.PyConfigBuilder()
    builder.volume_filter(Volume())
    assert builder._config()["volume_filter"] == 3.5


@pytest.mark.parametrize(
    "calls,key,expected",
    [
        ([("shard_logs", True), ("shard_logs", False)], "shard_logs", False),
        ([("provider_strategy", "shard"), ("provider_strategy", "race")], "provider_strategy", "race"),
        ([("rpc_urls", ["http://a", "http://b"]), ("rpc_urls", ["http://c"])], "rpc_urls", ["http://c"]),
        ([("volume_filter", 1), ("volume_filter", 2)], "volume_filter", 2.0),
        ([("token_blacklist", ["0xA"]), ("token_blacklist", [])], "token_blacklist", []),
    ],
)
def test_later_calls_replace_earlier_values(calls, key, expected):
    builder = quorvane.PyConfigBuilder()
    for method, value in calls:
        getattr(builder, method)(value)
    assert builder._config()[key] == expected


def test_stored_lists_are_copies():
    urls = ["http://a"]
    builder = quorvane.PyConfigBuilder()
    builder.rpc_urls(urls)
    urls.append("http://b")
    assert builder._config()["rpc_urls"] == ["http://a"]


@pytest.mark.parametrize(
    "method,args,kwargs,error,text",
    [
        ("rpc_urls", ("http://a",), {}, TypeError, "argument 'urls': Can't extract `str` to `Vec`"),
        ("token_whitelist", ("0xA",), {}, TypeError, "argument 'whitelist': Can't extract `str` to `Vec`"),
        ("token_blacklist", ("0xA",), {}, TypeError, "argument 'blacklist': Can't extract `str` to `Vec`"),
        ("rpc_urls", (["http://a", 5],), {}, TypeError, "argument 'urls'"),
        ("rpc_urls", (None,), {}, TypeError, "argument 'urls'"),
        ("max_concurrent_requests", (-1,), {}, OverflowError, "argument 'max'"),
        ("cache_size", (2**64,), {}, OverflowError, "argument 'size'"),
        ("batch_size", ("3",), {}, TypeError, "argument 'size'"),
        ("providers_to_race", (1.5,), {}, TypeError, "argument 'count'"),
        ("circuit_breaker", ("3", 2500, 1), {}, TypeError, "argument 'failure_threshold'"),
        ("circuit_breaker", (3, "2500", 1), {}, TypeError, "argument 'recovery_timeout_ms'"),
        ("circuit_breaker", (3, -1, 1), {}, OverflowError, "argument 'recovery_timeout_ms'"),
        ("circuit_breaker", (3, 2500, -1), {}, OverflowError, "argument 'success_threshold'"),
        # Conversion stops at the first failing argument.
        ("circuit_breaker", (-1, "x", None), {}, OverflowError, "argument 'failure_threshold'"),
        ("circuit_breaker", (3, 2500), {}, TypeError, "success_threshold"),
        ("volume_filter", ("1.5",), {}, TypeError, "argument 'min_volume'"),
        ("volume_filter", (None,), {}, TypeError, "argument 'min_volume'"),
        ("shard_logs", (1,), {}, TypeError, "argument 'enable'"),
        ("provider_strategy", (1,), {}, TypeError, "argument 'strategy'"),
        ("provider_strategy", ("Shard",), {}, ValueError, "provider_strategy must be 'race' or 'shard'"),
        ("provider_strategy", ("race ",), {}, ValueError, "provider_strategy must be 'race' or 'shard'"),
        ("provider_strategy", ("",), {}, ValueError, "provider_strategy must be 'race' or 'shard'"),
        ("rpc_urls", (), {}, TypeError, "urls"),
        ("cache_size", (1, 2), {}, TypeError, "cache_size()"),
        ("cache_size", (), {"sz": 1}, TypeError, "'sz'"),
        ("build_client", (1,), {}, TypeError, "build_client"),
    ],
)
def test_refused_arguments_change_nothing(method, args, kwargs, error, text):
    builder = configured_builder()
    before = builder._config()
    with pytest.raises(error) as info:
        getattr(builder, method)(*args, **kwargs)
    assert text in str(info.value)
    if error is ValueError:
        assert str(info.value) == text
    assert builder._config() == before


@pytest.mark.parametrize("first,second", [("cache_size", "batch_size"), ("shard_logs", "provider_strategy")])
def test_setters_return_none_so_they_do_not_chain(first, second):
    builder = quorvane.PyConfigBuilder()
    value = {"cache_size": 5, "shard_logs": True}[first]
    with pytest.raises(AttributeError, match=second):
        getattr(getattr(builder, first)(value), second)(1)
    assert builder._config()[first] == value


# ---- build_client -------------------------------------------------------------


def test_build_client_without_urls_raises_rpc_error():
    builder = quorvane.PyConfigBuilder()
    builder.rpc_urls([])
    with pytest.raises(quorvane.RpcError) as info:
        builder.build_client()
    assert str(info.value) == "At least one RPC URL must be provided"


def test_each_build_is_independent_and_later_setters_reach_only_later_clients(devnet):
    builder = quorvane.PyConfigBuilder()
    builder.rpc_urls([devnet.url])
    first = builder.build_client()
    second = builder.build_client()
    assert type(first) is quorvane.Client and type(second) is quorvane.Client
    assert first is not second
    assert run_query(first) == 1
    assert run_query(second) == 1

    builder.rpc_urls([UNREACHABLE])
    with pytest.raises(quorvane.RpcError) as info:
        builder.build_client()
    assert str(info.value) == "Failed to connect to any of the provided RPC URLs"
    assert run_query(first) == 1, "an earlier client keeps its own configuration"

    builder.rpc_urls([devnet.url])
    assert run_query(builder.build_client()) == 1, "the builder stays usable after a failed build"


def test_fully_configured_builder_builds_a_working_client(devnet):
    builder = configured_builder()
    builder.rpc_urls([UNREACHABLE, devnet.url])
    builder.providers_to_race(0)
    builder.circuit_breaker(0, 0, 0)
    before = builder._config()
    client = builder.build_client()
    assert builder._config() == before, "building keeps the builder's record as it was"
    assert run_query(client) == 1
    with client as bound:
        assert bound is client


def test_build_client_leaves_the_logger_alone(devnet, run_python):
    code = textwrap.dedent(
        f"""
        import asyncio, sys, quorvane
        async def chain(client):
            return await client.get_chain_id()
        builder = quorvane.PyConfigBuilder()
        builder.rpc_urls(["{devnet.url}"])
        print("built", asyncio.run(chain(builder.build_client())))
        sys.stderr.write("--- client ---\\n")
        sys.stderr.flush()
        print("constructed", asyncio.run(chain(quorvane.Client(["{devnet.url}"]))))
        """
    )
    done = run_python(code, env={"QUORVANE_LOG": "info", "QUORVANE_LOG_STYLE": "never"})
    assert done.returncode == 0, done.stderr
    assert "built 1" in done.stdout and "constructed 1" in done.stdout
    before, after = done.stderr.split("--- client ---")
    assert "RpcOrchestrator" not in before
    assert "Creating RpcOrchestrator with 1 RPC URL(s)" in after
