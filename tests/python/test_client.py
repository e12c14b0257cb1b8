"""Client construction, argument rules and the chain queries, on the test chain."""

import asyncio
import inspect
import textwrap
import time

import pytest

import quorvane


def run_query(make_awaitable):
    """Runs one query from synchronous test code: the awaitable is created inside the loop."""

    async def main():
        return await make_awaitable()

    return asyncio.run(main())


@pytest.fixture(scope="module")
def client(devnet):
    return quorvane.Client([devnet.url])


def test_signatures_and_docstrings():
    assert quorvane.Client.__text_signature__ == (
        '(rpc_urls, max_concurrent_requests=10, cache_size=1000, providers_to_race=2, shard_logs=False, '
        'provider_strategy="race", network_overrides=None)'
    )
    assert len(quorvane.Client.__doc__.strip().splitlines()) == 1
    expected = {
        "get_chain_id": ("($self)", None),
        "get_block_number": ("($self)", None),
        "get_rpc_metrics": ("($self)", "Get RPC metrics snapshot as a Python dict"),
        "get_stats": ("($self)", "Get service-level pipeline stats as a Python dict"),
        "get_logs": ("($self, from_block, to_block, address)", None),
        "__enter__": ("($self)", "Context manager support - enter"),
        "__exit__": ("($self, _exc_type, _exc_value, _traceback)", "Context manager support - exit"),
    }
    for name, (signature, doc) in expected.items():
        method = getattr(quorvane.Client, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name
    assert list(inspect.signature(quorvane.Client).parameters)[0] == "rpc_urls"


async def test_chain_queries(client, devnet_record):
    assert await client.get_chain_id() == 1
    assert await client.get_block_number() >= devnet_record["to_block"]
    # Many awaitables of one client at once.
    results = await asyncio.gather(*(client.get_block_number() for _ in range(20)))
    assert len(set(results)) == 1


def test_queries_need_a_running_loop(client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.get_chain_id()


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"rpc_urls": "http://127.0.0.1:1"}, TypeError, "argument 'rpc_urls': Can't extract `str` to `Vec`"),
        ({"rpc_urls": 5}, TypeError, "argument 'rpc_urls'"),
        ({"rpc_urls": ["http://127.0.0.1:1", 5]}, TypeError, "argument 'rpc_urls'"),
        ({"rpc_urls": [], "max_concurrent_requests": -1}, OverflowError, "argument 'max_concurrent_requests'"),
        ({"rpc_urls": [], "cache_size": 2**64}, OverflowError, "argument 'cache_size'"),
        ({"rpc_urls": [], "providers_to_race": "2"}, TypeError, "argument 'providers_to_race'"),
        ({"rpc_urls": [], "shard_logs": 1}, TypeError, "argument 'shard_logs'"),
        ({"rpc_urls": [], "provider_strategy": 1}, TypeError, "argument 'provider_strategy'"),
        ({"rpc_urls": ["http://127.0.0.1:1"], "provider_strategy": "Race"}, ValueError,
         "provider_strategy must be 'race' or 'shard'"),
        ({"rpc_urls": ["http://127.0.0.1:1"], "provider_strategy": "shards"}, ValueError,
         "provider_strategy must be 'race' or 'shard'"),
        ({}, TypeError, "rpc_urls"),
    ],
)
def test_argument_errors_name_the_parameter(kwargs, error, text):
    start = time.monotonic()
    with pytest.raises(error) as info:
        quorvane.Client(**kwargs)
    assert text in str(info.value)
    assert time.monotonic() - start < 1.0, "refused before any network activity"


def test_connection_failures_raise_rpc_error():
    with pytest.raises(quorvane.RpcError) as info:
        quorvane.Client([])
    assert str(info.value) == "At least one RPC URL must be provided"
    with pytest.raises(quorvane.RpcError) as info:
        quorvane.Client(["http://127.0.0.1:1", "not a url"])
    assert str(info.value) == "Failed to connect to any of the provided RPC URLs"


def test_positional_arguments_and_shard_strategy(devnet):
    client = quorvane.Client([devnet.url], 4, 10, 0, True, "shard", None)
    assert run_query(client.get_chain_id) == 1


def test_context_manager(client):
    with client as bound:
        assert bound is client
    assert run_query(client.get_block_number) > 0
    assert client.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        client.__exit__(None, None)
    with pytest.raises(ZeroDivisionError):
        with client:
            1 / 0


def test_stats_of_a_client_are_zero(client):
    assert client.get_stats() == {
        "events_extracted": 0,
        "events_enriched": 0,
        "batches_emitted": 0,
        "rows_emitted": 0,
        "enrichment_errors": 0,
    }


async def test_rpc_metrics_shape(client):
    metrics = await client.get_rpc_metrics()
    assert list(metrics) == [
        "total_requests",
        "rate_limit_hits",
        "active_requests",
        "requests_per_second",
        "enricher_breakdown",
        "measurement_duration_secs",
    ]
    assert isinstance(metrics["requests_per_second"], float)
    assert isinstance(metrics["measurement_duration_secs"], float)
    assert metrics["rate_limit_hits"] == 0
    before = metrics["enricher_breakdown"].get("get_logs", 0)
    for _ in range(3):
        await client.get_logs(1, 1, None)
    after = await client.get_rpc_metrics()
    assert after["enricher_breakdown"]["get_logs"] == before + 3
    assert after["active_requests"] == 0


async def test_get_logs_of_one_block(client, devnet, devnet_record):
    block = devnet_record["swaps"][0]["block_number"]
    logs = await client.get_logs(block, block, None)
    raw = devnet.rpc("eth_getLogs", [{"fromBlock": hex(block), "toBlock": hex(block)}])
    assert len(logs) == len(raw) > 0
    for (tx_hash, number, topics), expected in zip(logs, raw):
        assert tx_hash == expected["transactionHash"].lower()
        assert number == block
        assert topics == "[" + ", ".join(t.lower() for t in expected["topics"]) + "]"
    pool = devnet_record["swaps"][0]["pool_address"]
    only_pool = await client.get_logs(block, block, pool.lower())
    assert only_pool and all(t[1] == block for t in only_pool)
    assert len(only_pool) < len(logs)


async def test_get_logs_argument_errors(client):
    with pytest.raises(quorvane.InvalidAddressError) as info:
        await client.get_logs(1, 2, "0x123")
    assert str(info.value) == "Invalid address format: 0x123"
    with pytest.raises(TypeError):
        client.get_logs(1, 2)
    with pytest.raises(OverflowError):
        client.get_logs(-1, 2, None)


async def test_cancelling_an_awaiting_task_abandons_the_request(devnet, make_proxy):
    proxy = make_proxy()
    client = quorvane.Client([proxy.url])
    proxy.set_rule("eth_blockNumber", latency_ms=3000)

    async def wait_for_block():
        return await client.get_block_number()

    task = asyncio.create_task(wait_for_block())
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    proxy.clear_rules()
    assert await client.get_block_number() > 0


async def test_racing_survives_a_failing_endpoint(devnet, make_proxy):
    failing, slow = make_proxy(), make_proxy()
    client = quorvane.Client([failing.url, slow.url])
    failing.set_rule("eth_blockNumber", http_status=503)
    slow.set_rule("eth_blockNumber", latency_ms=100)
    assert await client.get_block_number() > 0
    assert failing.counters()["methods"].get("eth_blockNumber", 0) >= 1


async def test_gzip_answers_are_inflated(devnet, make_proxy):
    proxy = make_proxy()
    proxy.set_default(gzip="force")
    client = quorvane.Client([proxy.url])
    assert await client.get_chain_id() == 1


def test_tls_endpoint_with_unknown_certificate_is_refused(make_proxy):
    proxy = make_proxy(tls=True)
    with pytest.raises(quorvane.RpcError) as info:
        quorvane.Client([proxy.url])
    assert str(info.value) == "Failed to connect to any of the provided RPC URLs"


def test_one_of_three_endpoints_connects_with_its_log_line(devnet, make_proxy, run_python):
    silent = make_proxy()
    silent.set_default(silence=True)
    code = textwrap.dedent(
        f"""
        import asyncio, time, quorvane
        start = time.monotonic()
        c = quorvane.Client(["not a url", "{silent.url}", "{devnet.url}"])
        print("elapsed", time.monotonic() - start)
        async def main():
            return await c.get_chain_id()
        print("chain", asyncio.run(main()))
        """
    )
    done = run_python(code, env={"QUORVANE_LOG": "info", "QUORVANE_LOG_STYLE": "never"})
    assert done.returncode == 0, done.stderr
    elapsed = float(done.stdout.split("elapsed ")[1].split()[0])
    assert 1.5 < elapsed < 10, "the silent endpoint is given up after the connection timeout"
    assert "chain 1" in done.stdout
    assert "Successfully connected to 1/3 RPC endpoints" in done.stderr
    assert f"Failed to connect to RPC at {silent.url}: Timed out connecting to RPC at {silent.url}" in done.stderr
    assert "Failed to connect to RPC at not a url: " in done.stderr


def test_logger_defaults_to_errors_only(devnet, run_python):
    code = textwrap.dedent(
        f"""
        import asyncio, quorvane
        c = quorvane.Client(['{devnet.url}'])
        async def main():
            return await c.get_chain_id()
        asyncio.run(main())
        """
    )
    quiet = run_python(code, env={"QUORVANE_LOG": ""})
    assert quiet.returncode == 0, quiet.stderr
    assert "RpcOrchestrator" not in quiet.stderr
    chatty = run_python(code, env={"QUORVANE_LOG": "warn,quorvane::rpc_orchestrator=info"})
    assert "Creating RpcOrchestrator with 1 RPC URL(s)" in chatty.stderr
    assert "quorvane::rpc_orchestrator" in chatty.stderr
