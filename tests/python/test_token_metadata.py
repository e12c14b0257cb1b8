"""Token metadata and pool tokens through the Client, on the test chain."""

import asyncio

import pytest

import quorvane

MULTICALL3 = "0xca11bde05977b3631167028862be2a173976ca11"


@pytest.fixture(scope="module")
def client(devnet):
    return quorvane.Client([devnet.url])


async def test_metadata_of_every_token(client, devnet_record):
    for address, token in devnet_record["tokens"].items():
        if token["symbol_is_bytes32"]:
            continue
        name, symbol, decimals = await client.get_token_metadata(address)
        assert symbol == token["symbol"]
        assert decimals == token["decimals"]
        assert name == (token["name"] if token["has_name"] else "Unknown")


async def test_bytes32_symbol_fails_every_time_and_is_never_cached(devnet_record, make_proxy):
    proxy = make_proxy()
    client = quorvane.Client([proxy.url])
    address = next(a for a, t in devnet_record["tokens"].items() if t["symbol_is_bytes32"])
    for attempt in range(2):
        before = proxy.counters()["methods"].get("eth_call", 0)
        with pytest.raises(quorvane.RpcError) as info:
            await client.get_token_metadata(address)
        assert str(info.value) == f"Failed to decode symbol for token {address}"
        assert proxy.counters()["methods"].get("eth_call", 0) > before, f"attempt {attempt} fetched again"


async def test_three_token_calls_travel_in_one_request(devnet_record, make_proxy):
    proxy = make_proxy()
    client = quorvane.Client([proxy.url], providers_to_race=1)
    address = next(a for a, t in devnet_record["tokens"].items() if t["symbol"] == "TKN2")
    proxy.reset_counters()
    assert (await client.get_token_metadata(address))[1] == "TKN2"
    counters = proxy.counters()
    assert counters["methods"].get("eth_call") == 1
    assert counters["eth_call_to"].get(MULTICALL3) == 1
    # Cached: no further request.
    assert (await client.get_token_metadata(address.lower()))[1] == "TKN2"
    assert proxy.counters()["methods"].get("eth_call") == 1


async def test_concurrent_requests_share_one_fetch(devnet_record, make_proxy):
    proxy = make_proxy()
    client = quorvane.Client([proxy.url], providers_to_race=1)
    address = next(a for a, t in devnet_record["tokens"].items() if t["symbol"] == "xUSD")
    proxy.reset_counters()
    proxy.set_rule("eth_call", latency_ms=400)
    first = asyncio.ensure_future(client.get_token_metadata(address))
    await asyncio.sleep(0.15)  # the first request has registered its fetch by now
    rest = [client.get_token_metadata(address) for _ in range(19)]
    results = await asyncio.gather(first, *rest)
    assert len(set(results)) == 1 and results[0][1] == "xUSD"
    assert proxy.counters()["methods"].get("eth_call") == 1


async def test_pool_tokens(client, devnet_record):
    for pool in devnet_record["pools"]:
        assert await client.get_pool_tokens(pool["address"]) == (pool["token0"], pool["token1"])
    token = next(iter(devnet_record["tokens"]))
    assert await client.get_pool_tokens(token) is None, "an ordinary token is no pool"
    with pytest.raises(quorvane.InvalidAddressError) as info:
        await client.get_pool_tokens("0x" + "1" * 39)
    assert str(info.value) == "Invalid address format: 0x" + "1" * 39
    with pytest.raises(quorvane.InvalidAddressError):
        await client.get_token_metadata("not an address")
    with pytest.raises(TypeError):
        client.get_pool_tokens(5)
