// Enrichment of every swap of the local chain, compared with the values the chain
// fixture recorded from what it sent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <fstream>
#include <map>
#include <sstream>

#include "chain/hex.hpp"
#include "enrichment/enricher_names.hpp"
#include "enrichment/price_usd.hpp"
#include "protocols/uniswap_v2.hpp"
#include "protocols/uniswap_v3.hpp"
#include "runtime/runtime.hpp"
#include "service/quorvane_service.hpp"
#include "support/devnet.hpp"

namespace json = boost::json;
namespace asio = boost::asio;
using namespace quorvane;
using namespace std::chrono_literals;
using service::QuorvaneService;

namespace {

// Waits at most limit for the coroutine. A hang records a failure and aborts the whole process,
// because returning would leave the coroutine running against this frame's objects.
template <typename T>
T run(asio::awaitable<T> op, std::chrono::seconds limit = 60s) {
  auto future = asio::co_spawn(runtime::get().strand(), std::move(op), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << limit.count() << " s";
    std::abort();
  }
  return future.get();
}

// Builds a service from the default configuration with this one endpoint. A creation error becomes
// a runtime_error carrying the error's display text, and gtest reports the uncaught exception as a
// failed test.
QuorvaneService connect(const std::string& url, std::optional<NetworkOverrides> overrides = std::nullopt) {
  QuorvaneConfig config = QuorvaneConfig::default_config();
  config.rpc_urls = {url};
  config.network_overrides = std::move(overrides);
  auto service = run(QuorvaneService::create(config));
  if (!service.ok()) throw std::runtime_error(service.error().display());
  return std::move(service).value();
}

// Every swap of the range, decoded and enriched one block at a time (as a stream
// with one block per chunk does) with the standard enrichers plus the USD value.
asio::awaitable<std::vector<SwapEvent>> enrich_range(QuorvaneService service, std::uint64_t from, std::uint64_t to,
                                                     bool one_batch = false) {
  chain::LogFilter filter;
  filter.from_block = from;
  filter.to_block = to;
  // Only logs whose first topic is one of the two swap event signatures are requested.
  filter.topic0 = {protocols::uniswap_v2::event_signature_hash(), protocols::uniswap_v3::event_signature_hash()};
  auto logs = co_await service.orchestrator().get_logs(filter);
  EXPECT_TRUE(logs.ok());
  std::map<std::uint64_t, std::vector<chain::Log>> by_block;
  // Grouping by block makes each pipeline pass see one block's logs. With one_batch, every log
  // lands under key 0 and the pipeline sees the whole range in a single pass. A log without a
  // block number also falls under key 0.
  for (auto& log : *logs) by_block[one_batch ? 0 : log.block_number.value_or(0)].push_back(log);
  auto pipeline = enrichment::EnrichmentPresets::standard();
  pipeline.add_enricher(std::make_shared<enrichment::PriceUsdEnricher>());
  std::vector<SwapEvent> all;
  // The map is ordered, so groups are enriched in ascending block order and the output keeps that
  // order.
  for (auto& [block, block_logs] : by_block) {
    auto records = protocols::uniswap_v2::extract_swaps(block_logs);
    auto v3 = protocols::uniswap_v3::extract_swaps(block_logs);
    records.insert(records.end(), v3.begin(), v3.end());
    // Records from both decoders are merged and sorted by block and then log index, so the
    // pipeline receives them in chain order rather than grouped by protocol.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return a.block_number != b.block_number ? a.block_number < b.block_number : a.log_index < b.log_index;
    });
    // enrich_all fills the records in place. They are appended afterwards whether or not it
    // succeeded.
    auto result = co_await pipeline.enrich_all(records, service);
    EXPECT_TRUE(result.ok());
    all.insert(all.end(), records.begin(), records.end());
  }
  co_return all;
}

// Each of these helpers throws if the key is missing, so the fixture must carry every field it is
// asked for. A JSON null maps to an empty optional.
std::optional<std::string> text(const json::object& o, const char* key) {
  const auto& v = o.at(key);
  return v.is_null() ? std::nullopt : std::optional<std::string>(std::string(v.as_string()));
}
std::optional<double> number(const json::object& o, const char* key) {
  const auto& v = o.at(key);
  return v.is_null() ? std::nullopt : std::optional<double>(v.to_number<double>());
}
std::optional<std::int64_t> integer(const json::object& o, const char* key) {
  const auto& v = o.at(key);
  return v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.to_number<std::int64_t>());
}

// ASSERT_EQ returns only from this helper, so a presence mismatch stops this one comparison, not
// the test. Present values must agree to within four ULPs.
void expect_close(const std::optional<double>& actual, const std::optional<double>& expected, const std::string& what) {
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (actual) EXPECT_DOUBLE_EQ(*actual, *expected) << what;
}

// Compares one enriched record with the fixture's expectation, swaps of the pool
// whose token answers a bytes32 symbol included: they keep their direction, the
// other side's decimal amount and a stable side's USD value.
void compare(const SwapEvent& e, const json::object& x) {
  const std::string id = e.tx_hash + "#" + std::to_string(e.log_index);
  EXPECT_EQ(e.block_number, x.at("block_number").to_number<std::uint64_t>()) << id;
  EXPECT_EQ(e.dex_protocol, x.at("dex_protocol").as_string()) << id;
  EXPECT_EQ(e.pool_address, x.at("pool_address").as_string()) << id;
  EXPECT_EQ(e.taker, text(x, "taker")) << id;
  EXPECT_EQ(e.recipient, text(x, "recipient")) << id;
  EXPECT_EQ(e.tx_from, text(x, "tx_from")) << id;
  EXPECT_EQ(e.tx_to, text(x, "tx_to")) << id;
  EXPECT_EQ(e.block_timestamp, integer(x, "block_timestamp")) << id;
  EXPECT_EQ(e.token0_address, text(x, "token0_address")) << id;
  EXPECT_EQ(e.token1_address, text(x, "token1_address")) << id;
  EXPECT_EQ(e.token0_symbol, text(x, "token0_symbol")) << id;
  EXPECT_EQ(e.token1_symbol, text(x, "token1_symbol")) << id;
  // Decimals are widened to int64 so they compare with the fixture's integers. A value present on
  // one side and absent on the other fails.
  EXPECT_EQ(e.token0_decimals ? std::optional<std::int64_t>(*e.token0_decimals) : std::nullopt, integer(x, "token0_decimals")) << id;
  EXPECT_EQ(e.token1_decimals ? std::optional<std::int64_t>(*e.token1_decimals) : std::nullopt, integer(x, "token1_decimals")) << id;
  EXPECT_EQ(e.token_bought_amount_raw, text(x, "token_bought_amount_raw")) << id;
  EXPECT_EQ(e.token_sold_amount_raw, text(x, "token_sold_amount_raw")) << id;
  // Every record must leave gas used and the WETH price unset.
  EXPECT_FALSE(e.gas_used) << id;
  EXPECT_FALSE(e.price_weth_per_token) << id;
  EXPECT_EQ(e.token_bought_address, text(x, "token_bought_address")) << id;
  EXPECT_EQ(e.token_sold_address, text(x, "token_sold_address")) << id;
  EXPECT_EQ(e.token_bought_symbol, text(x, "token_bought_symbol")) << id;
  EXPECT_EQ(e.token_sold_symbol, text(x, "token_sold_symbol")) << id;
  expect_close(e.token_bought_amount, number(x, "token_bought_amount"), id + " bought amount");
  expect_close(e.token_sold_amount, number(x, "token_sold_amount"), id + " sold amount");
  expect_close(e.value_usd, number(x, "value_usd"), id + " value");
  EXPECT_EQ(e.value_usd_method, text(x, "value_usd_method")) << id;
  // A swap priced through the WETH feed must also carry the time the feed was last updated.
  if (e.value_usd_method == "weth_chainlink") {
    EXPECT_TRUE(e.enriched_fields.contains("chainlink_updated_at")) << id;
  }
}

// Keys events by transaction hash and log index. A duplicate key keeps the first event, which then
// shows up as a size mismatch wherever callers compare counts.
std::map<std::string, SwapEvent> by_id(std::vector<SwapEvent> events) {
  std::map<std::string, SwapEvent> out;
  for (auto& e : events) out.emplace(e.tx_hash + "#" + std::to_string(e.log_index), std::move(e));
  return out;
}

TEST(EnrichmentOnChain, EverySwapMatchesTheRecord) {
  const auto& net = test::devnet();
  ASSERT_TRUE(net.record);
  const auto& record = *net.record;
  auto service = connect(net.url);
  const auto from = record.at("from_block").to_number<std::uint64_t>();
  const auto to = record.at("to_block").to_number<std::uint64_t>();
  // Enriched one block at a time, the enrich_range default, with 300 s allowed for the whole
  // range.
  auto enriched = by_id(run(enrich_range(service, from, to), 300s));
  const auto& swaps = record.at("swaps").as_array();
  // Equal counts together with a successful lookup of every recorded id rule out both extra and
  // missing swaps.
  ASSERT_EQ(enriched.size(), swaps.size());
  std::map<std::string, int> methods;
  for (const auto& s : swaps) {
    const auto& x = s.as_object();
    const std::string id = std::string(x.at("tx_hash").as_string()) + "#" + std::to_string(x.at("log_index").to_number<std::uint64_t>());
    ASSERT_TRUE(enriched.count(id)) << id;
    compare(enriched.at(id), x);
    // Methods are tallied from the record, not from the output; compare has already checked that
    // the two agree.
    if (!x.at("value_usd_method").is_null()) ++methods[std::string(x.at("value_usd_method").as_string())];
  }
  // The chain exercises every way of pricing a swap.
  EXPECT_GT(methods["stable_passthrough"], 0);
  EXPECT_GT(methods["stable_symbol_passthrough"], 0);
  EXPECT_GT(methods["weth_chainlink"], 0);
}

TEST(EnrichmentOnChain, OverridesWithoutAggregatorReadNoPrice) {
  const auto& net = test::devnet();
  ASSERT_TRUE(net.record);
  const auto& record = *net.record;
  // An empty overrides object replaces the defaults, which leaves no aggregator to read a WETH
  // price from.
  auto service = connect(net.url, NetworkOverrides{});
  const auto from = record.at("from_block").to_number<std::uint64_t>();
  const auto to = record.at("to_block").to_number<std::uint64_t>();
  // The whole range goes through the pipeline in one pass.
  auto enriched = by_id(run(enrich_range(service, from, to, true), 300s));
  int weth = 0;
  for (const auto& s : record.at("swaps").as_array()) {
    const auto& x = s.as_object();
    // Swaps whose token symbol failed in the fixture are skipped, so enriched.at is only reached
    // for the rest.
    if (x.at("symbol_failure").as_bool()) continue;
    const std::string id = std::string(x.at("tx_hash").as_string()) + "#" + std::to_string(x.at("log_index").to_number<std::uint64_t>());
    const auto& e = enriched.at(id);
    const auto method = text(x, "value_usd_method");
    if (method == "weth_chainlink") {
      ++weth;
      // With no feed configured, WETH-priced swaps end up without a USD value.
      EXPECT_FALSE(e.value_usd) << id;
    } else {
      EXPECT_EQ(e.value_usd_method, method) << id << ": stable coins keep their value";
    }
  }
  EXPECT_GT(weth, 0);
}

TEST(EnrichmentOnChain, AnotherChainPricesNoWethButKeepsStableValues) {
  // Starts a second devnet with chain id 5 that writes its own record file, allowing 60 s and
  // naming DEVNET_URL as the value to read back.
  test::ChildProcess chain5({"python3", "-m", "tests.devnet.devnet", "--chain-id", "5", "--record-file", "/tmp/quorvane-chain5.json"},
                            QUORVANE_SOURCE_DIR, "DEVNET_URL", 60s);
  const auto url = *chain5.value("DEVNET_URL");
  std::ifstream in("/tmp/quorvane-chain5.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const auto record = json::parse(buffer.str()).as_object();
  auto service = connect(url);
  auto enriched = by_id(run(enrich_range(service, record.at("from_block").to_number<std::uint64_t>(),
                                         record.at("to_block").to_number<std::uint64_t>(), true),
                            300s));
  int stable = 0;
  for (const auto& s : record.at("swaps").as_array()) {
    const auto& x = s.as_object();
    const std::string id = std::string(x.at("tx_hash").as_string()) + "#" + std::to_string(x.at("log_index").to_number<std::uint64_t>());
    ASSERT_TRUE(enriched.count(id));
    compare(enriched.at(id), x);
    // On chain 5, no swap may be priced through the WETH feed, while stable values still count.
    EXPECT_NE(enriched.at(id).value_usd_method, "weth_chainlink") << id;
    if (enriched.at(id).value_usd) ++stable;
  }
  EXPECT_GT(stable, 0);
}

TEST(EnrichmentOnChain, RequestCountsAtTheProxy) {
  const auto& net = test::devnet();
  const auto& record = *net.record;
  test::FaultProxy proxy(net.url);
  QuorvaneConfig config = QuorvaneConfig::default_config();
  config.rpc_urls = {proxy.url()};
  // With a single endpoint raced, each request reaches the proxy once, so the proxy's counters are
  // exact.
  config.providers_to_race = 1;
  auto created = run(QuorvaneService::create(config));
  ASSERT_TRUE(created.ok());
  auto service = std::move(created).value();

  // Three records in two blocks: two block requests.
  const auto& swaps = record.at("swaps").as_array();
  std::map<std::uint64_t, std::vector<json::object>> per_block;
  for (const auto& s : swaps) per_block[s.at("block_number").to_number<std::uint64_t>()].push_back(s.as_object());
  std::optional<std::uint64_t> pair_block;
  for (const auto& [block, list] : per_block) {
    // Picks the first block that has at least two swaps and whose next block also has a swap, so
    // three events can span exactly two blocks.
    if (list.size() >= 2 && per_block.count(block + 1)) {
      pair_block = block;
      break;
    }
  }
  ASSERT_TRUE(pair_block);
  // Two events share the first block and one sits in the next. The timestamp check below reads
  // only their block numbers.
  std::vector<SwapEvent> three = {SwapEvent::make(*pair_block, "0x1", 0, "uniswap_v2", "0x"),
                                  SwapEvent::make(*pair_block, "0x2", 1, "uniswap_v2", "0x"),
                                  SwapEvent::make(*pair_block + 1, "0x3", 0, "uniswap_v2", "0x")};
  // Counters are reset after the setup requests, so only the enrichment below is counted.
  proxy.reset_counters();
  auto timestamps = enrichment::from_names({"timestamp"}).value();
  // The pipeline, records and service are parameters rather than captures, so the coroutine frame
  // owns its copies. The records are enriched in place and returned.
  auto enrich_three = [](enrichment::EnrichmentPipeline p, std::vector<SwapEvent> records,
                         QuorvaneService s) -> asio::awaitable<std::vector<SwapEvent>> {
    auto r = co_await p.enrich_all(records, s);
    EXPECT_TRUE(r.ok());
    co_return records;
  };
  auto done = run(enrich_three(timestamps, three, service));
  // Two distinct blocks give two block requests: the two events of the first block share one.
  EXPECT_EQ(proxy.method_count("eth_getBlockByNumber"), 2u);
  EXPECT_EQ(done[0].block_timestamp, done[1].block_timestamp);
  ASSERT_TRUE(done[2].block_timestamp);

  // Two WETH swaps in one block read the feed once: the same priced swap twice.
  std::optional<std::uint64_t> weth_block;
  for (const auto& [block, list] : per_block) {
    for (const auto& x : list) {
      // The loop keeps the last matching block, since per_block iterates in ascending order.
      if (x.at("value_usd_method") == "weth_chainlink" && !x.at("symbol_failure").as_bool()) weth_block = block;
    }
  }
  ASSERT_TRUE(weth_block);
  auto enriched = run(enrich_range(service, *weth_block, *weth_block));
  ASSERT_FALSE(enriched.empty());
  std::vector<SwapEvent> twice;
  for (const auto& e : enriched) {
    if (e.value_usd_method != "weth_chainlink") continue;
    // The last WETH-priced swap of the block is copied with its price removed, and twice holds two
    // such copies, so both need the same feed read.
    SwapEvent copy = e;
    copy.value_usd.reset();
    copy.value_usd_method.reset();
    twice = {copy, copy};
  }
  ASSERT_EQ(twice.size(), 2u);
  // Only the price enrichment below is counted.
  proxy.reset_counters();
  auto prices = enrichment::from_names({"price_usd"}).value();
  auto priced = run(enrich_three(prices, twice, service));
  EXPECT_EQ(priced[0].value_usd_method, "weth_chainlink");
  EXPECT_EQ(priced[1].value_usd, priced[0].value_usd);
  // Two calls to the feed address for both swaps together means the second swap reused the first
  // one's reads.
  EXPECT_EQ(proxy.eth_call_count("0x5f4ec3df9cbd43714fe2740f5e3616155c5b8419"), 2u) << "decimals once, the round once";
}

}  // namespace

namespace {

TEST(WarmupOnChain, FillsTheCacheWithTheFourMainnetTokens) {
  auto service = connect(test::devnet().url);
  run([](QuorvaneService s) -> asio::awaitable<int> {
    // The service is a parameter, so the coroutine owns a copy for as long as the warmup runs.
    co_await s.warmup_streaming_session();
    co_return 0;
  }(service));
  // Each warmup token must parse as an exact address and be found in the metadata cache with a
  // symbol afterwards.
  for (const char* token : service::kMainnetWarmupTokens) {
    chain::Address address{};
    ASSERT_TRUE(chain::from_hex_exact(token, address));
    const auto cached = service.token_metadata_service().cached(address);
    ASSERT_TRUE(cached) << token;
    EXPECT_TRUE(cached->symbol);
  }
}

}  // namespace
