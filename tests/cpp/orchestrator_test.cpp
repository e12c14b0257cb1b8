#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fake_provider.hpp"
#include "logging.hpp"
#include "rpc/endpoint_url.hpp"
#include "endpoints/rpc_orchestrator.hpp"
#include "endpoints/rpc_retry_service.hpp"

using namespace quorvane;
using namespace quorvane::rpc;
using quorvane::test_support::Behaviour;
using quorvane::test_support::FakeProvider;
using quorvane::test_support::run;
using namespace std::chrono_literals;

namespace {

struct Pool {
  std::vector<std::shared_ptr<FakeProvider>> fakes;
  RpcOrchestrator orchestrator;
};

Pool make_pool(std::size_t n, std::uint64_t providers_to_race = 2, Duration request_timeout = 30s) {
  rpc::EndpointSettings config;
  config.providers_to_race = providers_to_race;
  config.request_timeout = request_timeout;
  std::vector<std::shared_ptr<FakeProvider>> fakes;
  std::vector<ManagedProviderPtr> managed;
  for (std::size_t i = 0; i < n; ++i) {
    auto fake = std::make_shared<FakeProvider>();
    const std::string url = std::string("fake://") + static_cast<char>('a' + i);
    config.rpc_urls.push_back(url);
    managed.push_back(std::make_shared<ManagedProvider>(url, std::make_shared<CircuitBreaker>(5, 30s, 3), fake));
    fakes.push_back(fake);
  }
  return {fakes, RpcOrchestrator::from_providers(config, managed)};
}

std::vector<std::string> urls(const std::vector<ManagedProviderPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->url);
  return out;
}

// Waits (bounded) until a detached loser task has reported.
template <typename Pred>
void eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(pred());
}

TEST(Selection, HealthyByScoreThenTheRestInConfiguredOrder) {
  auto pool = make_pool(3);
  const auto& ps = pool.orchestrator.providers();
  EXPECT_EQ(urls(pool.orchestrator.get_healthy_providers(3)), (std::vector<std::string>{"fake://a", "fake://b", "fake://c"}))
      << "equal scores keep the configured order";
  ps[1]->health_score = 150;
  EXPECT_EQ(urls(pool.orchestrator.get_healthy_providers(2)), (std::vector<std::string>{"fake://b", "fake://a"}));
  ps[0]->health_score = 20;  // 20 is not healthy
  EXPECT_EQ(urls(pool.orchestrator.get_healthy_providers(3)), (std::vector<std::string>{"fake://b", "fake://c", "fake://a"}));
  ps[1]->health_score = 0;
  ps[2]->health_score = 0;
  EXPECT_EQ(urls(pool.orchestrator.get_healthy_providers(2)), (std::vector<std::string>{"fake://a", "fake://b"}));
}

TEST(Selection, RacingWidth) {
  struct Case {
    std::size_t providers;
    std::uint64_t to_race;
    std::size_t width;
  };
  for (const Case c : {Case{3, 0, 1}, Case{3, 1, 1}, Case{3, 2, 2}, Case{3, 5, 3}, Case{1, 2, 1}}) {
    auto pool = make_pool(c.providers, c.to_race);
    EXPECT_EQ(pool.orchestrator.racing_width(), c.width) << c.providers << " providers, race " << c.to_race;
    EXPECT_EQ(run(pool.orchestrator.get_block_number()).value(), 100u);
    int called = 0;
    for (auto& f : pool.fakes) called += f->calls("eth_blockNumber");
    EXPECT_EQ(static_cast<std::size_t>(called), c.width);
  }
}

TEST(Racing, FirstValueWinsAndAnEarlyErrorDoesNotDecide) {
  auto pool = make_pool(2);
  pool.fakes[0]->set("eth_blockNumber", {0ms, "execution reverted: nope"});
  pool.fakes[1]->set("eth_blockNumber", {30ms});
  pool.fakes[1]->block = 777;
  auto result = run(pool.orchestrator.get_block_number());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, 777u);
  const auto& ps = pool.orchestrator.providers();
  EXPECT_EQ(ps[0]->health_score.load(), 95u);
  EXPECT_EQ(ps[0]->circuit_breaker->failure_count(), 1u);
  EXPECT_EQ(ps[1]->health_score.load(), 101u);
}

// Once a value is taken the slower requests are cancelled: a raced eth_getLogs
// answer is not downloaded and parsed once per endpoint. A cancelled request is not
// its endpoint's fault and leaves score and breaker alone.
TEST(Racing, LosersAreCancelledAndNotScored) {
  struct Case {
    const char* method;
    std::function<bool(const RpcOrchestrator&)> request;
  };
  const Case cases[] = {
      {"eth_chainId", [](const RpcOrchestrator& o) { return run(o.get_chain_id()).ok(); }},
      {"eth_getLogs", [](const RpcOrchestrator& o) {
         chain::LogFilter filter;
         filter.from_block = 1;
         filter.to_block = 2;
         return run(o.get_logs(filter)).ok();
       }},
  };
  for (const auto& c : cases) {
    auto pool = make_pool(2);
    // A non-empty answer: an empty one would wait for a second opinion.
    pool.fakes[0]->logs = {test_support::log_at(1, 0)};
    pool.fakes[1]->set(c.method, {2000ms});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.request(pool.orchestrator)) << c.method;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms) << "the caller does not wait for the loser";
    eventually([&] { return pool.fakes[1]->cancelled(c.method) == 1; });
    const auto& ps = pool.orchestrator.providers();
    EXPECT_EQ(ps[0]->health_score.load(), 101u) << c.method;
    EXPECT_EQ(ps[1]->health_score.load(), 100u) << c.method;
    EXPECT_EQ(ps[1]->circuit_breaker->failure_count(), 0u) << c.method;
  }
}

// An open breaker keeps its endpoint out of a race while another can go instead;
// with every breaker open the request still goes out rather than nowhere.
TEST(Racing, OpenBreakerKeepsItsEndpointOutOfTheRace) {
  auto pool = make_pool(3, 2);
  // Answers take a moment, so every racer has asked before the race is decided
  // (a loser cancelled before it starts never asks: slow sanitizer builds).
  for (const auto& fake : pool.fakes) fake->set("eth_blockNumber", {50ms});
  const auto& ps = pool.orchestrator.providers();
  ps[0]->circuit_breaker->transition_to_open();
  EXPECT_EQ(run(pool.orchestrator.get_block_number()).value(), 100u);
  EXPECT_EQ(pool.fakes[0]->calls("eth_blockNumber"), 0);
  EXPECT_EQ(pool.fakes[1]->calls("eth_blockNumber"), 1);
  EXPECT_EQ(pool.fakes[2]->calls("eth_blockNumber"), 1);

  auto total = [&] {
    int n = 0;
    for (const auto& f : pool.fakes) n += f->calls("eth_blockNumber");
    return n;
  };
  const int before = total();
  for (const auto& p : ps) p->circuit_breaker->transition_to_open();
  EXPECT_EQ(run(pool.orchestrator.get_block_number()).value(), 100u);
  // The loser may be cancelled before it asks, so one call or two.
  EXPECT_GE(total(), before + 1) << "all open: the healthiest go anyway";
}

// A long good history does not keep a dead endpoint first: scores stop growing, so
// a few failures put it behind a fresh endpoint.
TEST(Selection, ALongGoodHistoryDoesNotOutweighFreshFailures) {
  auto pool = make_pool(2, 1);
  const auto& ps = pool.orchestrator.providers();
  for (int i = 0; i < 10'000; ++i) ps[0]->record_success();
  EXPECT_EQ(ps[0]->health_score.load(), ManagedProvider::kMaxHealthScore);
  for (int i = 0; i < 3; ++i) ps[0]->record_failure();
  EXPECT_LT(ps[0]->health_score.load(), ps[1]->health_score.load());
  EXPECT_EQ(urls(pool.orchestrator.get_healthy_providers(1)), (std::vector<std::string>{"fake://b"}));
}

TEST(Racing, AllFailingGivesTheLastErrorWrapped) {
  auto pool = make_pool(2);
  pool.fakes[0]->set("eth_blockNumber", {0ms, "invalid request a"});
  pool.fakes[1]->set("eth_blockNumber", {20ms, "invalid request b"});
  logging::apply_filter("debug");
  logging::Capture capture;
  auto result = run(pool.orchestrator.get_block_number());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "All racing providers failed for get_block_number: Failed to get block number from fake://b: invalid request b");
  EXPECT_TRUE(capture.contains("❌ All providers failed for get_block_number after "));
  EXPECT_EQ(capture.count("Permanent error, not retrying"), 1u) << "'invalid' makes it permanent: one race only";
  EXPECT_TRUE(capture.contains("🏁 Racing get_block_number across 2 providers simultaneously"));
}

TEST(Racing, SilentProviderEndsAtTheRequestDeadlineAndCountsAsFailure) {
  auto pool = make_pool(1, 1, 50ms);
  pool.fakes[0]->set("eth_call", {0ms, std::nullopt, true});
  pool.fakes[0]->fail_first("eth_blockNumber", 0, "");
  // Call through a single race (no retry loop) to keep the test short.
  auto result = run(pool.orchestrator.race_request<chain::Bytes>(
      "contract_call", [](const ManagedProviderPtr& p) { return p->provider->call(chain::Address{}, {}); },
      [](const ManagedProviderPtr& p, const ErrorReport& e) { return e.wrap("Failed to call contract from " + p->url + ": " + e.message()); }));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("timeout"), std::string::npos) << result.error().message();
  EXPECT_FALSE(classify_error(result.error())) << "a deadline is transient";
  EXPECT_EQ(pool.orchestrator.providers()[0]->health_score.load(), 95u);
}

TEST(Construction, KeepsTheEndpointsThatAnswerInTime) {
  rpc::EndpointSettings config;
  config.rpc_urls = {"not a url", "fake://silent", "fake://good"};
  config.connection_timeout = 200ms;
  ProviderFactory factory = [](const std::string& url, const EndpointSettings&) -> Result<EthProviderPtr> {
    if (url == "not a url") return ErrorReport("relative URL without a base");
    auto fake = std::make_shared<FakeProvider>();
    if (url == "fake://silent") fake->set("eth_chainId", {0ms, std::nullopt, true});
    return EthProviderPtr(fake);
  };
  logging::apply_filter("info");
  logging::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  auto result = run(RpcOrchestrator::with_config(config, factory));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(urls(result->providers()), std::vector<std::string>{"fake://good"});
  EXPECT_TRUE(capture.contains("Creating RpcOrchestrator with 3 RPC URL(s)"));
  EXPECT_TRUE(capture.contains("Failed to connect to RPC at not a url: relative URL without a base"));
  EXPECT_TRUE(capture.contains(
      "Failed to connect to RPC at fake://silent: Timed out connecting to RPC at fake://silent"));
  EXPECT_TRUE(capture.contains("Configuring rate limiting for fake://good: 1000 CU/s"));
  EXPECT_TRUE(capture.contains("Provider configured with limits: 1000 CU/s, 3 retries"));
  EXPECT_TRUE(capture.contains("Successfully connected to RPC at fake://good"));
  EXPECT_TRUE(capture.contains("Successfully connected to 1/3 RPC endpoints"));
  EXPECT_TRUE(capture.contains("Connected to chain ID: 1"));
}

TEST(Construction, Failures) {
  rpc::EndpointSettings config;
  config.rpc_urls.clear();
  auto none = run(RpcOrchestrator::with_config(config, {}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "At least one RPC URL must be provided");

  config.rpc_urls = {"fake://x"};
  auto refused = run(RpcOrchestrator::with_config(config, [](const std::string&, const EndpointSettings&) {
    auto fake = std::make_shared<FakeProvider>();
    fake->set("eth_chainId", {0ms, "connection refused"});
    return Result<EthProviderPtr>(EthProviderPtr(fake));
  }));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to connect to any of the provided RPC URLs");
}

TEST(Metrics, CountsContractCallsAndLogRequests) {
  auto pool = make_pool(2);
  pool.fakes[0]->set("eth_call", {0ms, "execution reverted"});
  pool.fakes[1]->set("eth_call", {0ms, "execution reverted"});
  for (int i = 0; i < 10; ++i) (void)run(pool.orchestrator.call(chain::Address{}, {1, 2}));
  for (int i = 0; i < 3; ++i) (void)run(pool.orchestrator.get_logs(chain::LogFilter{}));
  const auto m = pool.orchestrator.metrics().get_load_metrics();
  EXPECT_EQ(m.total_requests, 13u);
  EXPECT_EQ(m.active_requests, 0u);
  EXPECT_EQ(m.rate_limit_hits, 0u);
  EXPECT_EQ(m.method_counts, (std::map<std::string, std::uint64_t>{{"contract_call", 10}, {"get_logs", 3}}));
  EXPECT_EQ(m.requests_per_second, 0.0) << "less than a second has passed";
}

TEST(Limits, FromUrl) {
  EXPECT_EQ(RpcProviderLimits::from_url("https://mainnet.INFURA.io/alchemy").compute_units_per_second, 2640u);
  EXPECT_EQ(RpcProviderLimits::from_url("https://eth-mainnet.g.Alchemy.com/v2/k").compute_units_per_second, 2400u);
  EXPECT_EQ(RpcProviderLimits::from_url("https://eth-mainnet.g.alchemy.com/v2/k").retries, 5u);
  const auto plain = RpcProviderLimits::from_url("http://127.0.0.1:8545");
  EXPECT_EQ(plain.compute_units_per_second, 1000u);
  EXPECT_EQ(plain.retries, 3u);
}

TEST(LogRetrieval, AnAddressRequiredAnswerDoesNotDecide) {
  auto pool = make_pool(2);
  pool.fakes[0]->set("eth_getLogs", {0ms, "server returned an error response: error code -32701: Please specify an address in your request"});
  pool.fakes[1]->set("eth_getLogs", {30ms});
  pool.fakes[1]->logs = {test_support::log_at(5, 0)};
  logging::apply_filter("debug");
  logging::Capture capture;
  auto result = run(pool.orchestrator.get_logs(chain::LogFilter{0, 10}));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->size(), 1u);
  EXPECT_TRUE(capture.contains("⚠️ Provider fake://a requires address for get_logs"));
  EXPECT_TRUE(capture.contains("✅ get_logs: 1 logs from fake://b"));
}

TEST(LogRetrieval, AllFailingGivesTheLastError) {
  auto pool = make_pool(2);
  pool.fakes[0]->set("eth_getLogs", {0ms, "boom a"});
  pool.fakes[1]->set("eth_getLogs", {20ms, "boom b"});
  auto result = run(pool.orchestrator.get_logs(chain::LogFilter{0, 10}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "get_logs failed from fake://b: boom b");
}

std::set<std::pair<std::uint64_t, std::uint64_t>> ranges_seen(const Pool& pool) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& f : pool.fakes)
    for (const auto& filter : f->filters()) out.insert({filter.from_block, filter.to_block});
  return out;
}

TEST(LogRetrieval, ShardRanges) {
  using Ranges = std::set<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::uint64_t from, to, to_race;
    Ranges expected;
  };
  const Case cases[] = {
      {100, 109, 3, Ranges{{100, 103}, {104, 107}, {108, 109}}},
      {100, 101, 3, Ranges{{100, 100}, {101, 101}}},
      {100, 100, 3, Ranges{{100, 100}}},
      {100, 109, 1, Ranges{{100, 109}}},
  };
  for (const auto& c : cases) {
    auto pool = make_pool(3, c.to_race);
    for (auto& f : pool.fakes) f->block = 1000;
    for (auto& f : pool.fakes)
      for (std::uint64_t b = c.from; b <= c.to; ++b) f->logs.push_back(test_support::log_at(b, 0));
    auto result = run(pool.orchestrator.get_logs_sharded(chain::LogFilter{c.from, c.to}));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->size(), c.to - c.from + 1) << c.from << ".." << c.to;
    EXPECT_EQ(ranges_seen(pool), c.expected) << c.from << ".." << c.to;
  }
}

TEST(LogRetrieval, OneFailedShardFailsTheShardedCall) {
  auto pool = make_pool(2, 2);
  for (auto& f : pool.fakes) {
    f->block = 1000;
    f->set("eth_getLogs", {0ms, "query returned more than 10000 results"});
  }
  auto result = run(pool.orchestrator.get_logs_sharded(chain::LogFilter{100, 109}));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("more than 10000 results"), std::string::npos);
}

TEST(LogRetrieval, AssignedShardBehindAnOpenBreakerIsFetchedAgainNotDropped) {
  auto pool = make_pool(2, 5);
  for (auto& f : pool.fakes) f->block = 1000;
  for (auto& f : pool.fakes)
    for (std::uint64_t b = 100; b <= 109; ++b) f->logs.push_back(test_support::log_at(b, 0));
  pool.orchestrator.providers()[1]->circuit_breaker->transition_to_open();
  logging::apply_filter("debug");
  logging::Capture capture;
  auto result = run(pool.orchestrator.get_logs_provider_assigned_shards(chain::LogFilter{100, 109}));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->size(), 10u) << "no hole where the refused shard was";
  EXPECT_TRUE(capture.contains("🚀 Provider-assigned shards: 2 shards across 2 providers for 10 blocks"));
  EXPECT_TRUE(capture.contains("📦 Shard 0: blocks 100-104 assigned to provider fake://a"));
  EXPECT_TRUE(capture.contains("📦 Shard 1: blocks 105-109 assigned to provider fake://b"));
  EXPECT_TRUE(capture.contains(
      "⚠️ Shard failed: Circuit breaker is open for fake://b (get_logs_assigned), continuing with other shards"));
  EXPECT_TRUE(capture.contains("✅ Provider-assigned shards completed: 10 total logs"));
}

TEST(LogRetrieval, AssignedShardFailingTwiceFailsTheCall) {
  auto pool = make_pool(2, 2);
  for (auto& f : pool.fakes) f->block = 1000;
  // b fails its own shard once; asked again of the pool, a and b agree it is empty.
  pool.fakes[1]->fail_first("eth_getLogs", 1, "boom");
  pool.fakes[0]->logs = {test_support::log_at(100, 0)};
  auto first = run(pool.orchestrator.get_logs_provider_assigned_shards(chain::LogFilter{100, 109}));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->size(), 1u);
  pool.fakes[0]->set("eth_getLogs", {0ms, "boom too"});
  pool.fakes[1]->set("eth_getLogs", {0ms, "boom"});
  auto second = run(pool.orchestrator.get_logs_provider_assigned_shards(chain::LogFilter{100, 109}));
  ASSERT_FALSE(second.ok());
}

TEST(LogRetrieval, AssignedShardsStopAtTheEndOfTheRange) {
  auto pool = make_pool(4, 4);
  for (auto& f : pool.fakes) f->block = 1000;
  logging::apply_filter("info");
  logging::Capture capture;
  auto result = run(pool.orchestrator.get_logs_provider_assigned_shards(chain::LogFilter{100, 104}));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(capture.contains("4 shards across 4 providers for 5 blocks"));
  EXPECT_EQ(capture.count("📦 Shard"), 3u);
  EXPECT_EQ(ranges_seen(pool), (std::set<std::pair<std::uint64_t, std::uint64_t>>{{100, 101}, {102, 103}, {104, 104}}));

  auto single = make_pool(1, 5);
  single.fakes[0]->block = 1000;
  ASSERT_TRUE(run(single.orchestrator.get_logs_provider_assigned_shards(chain::LogFilter{100, 104})).ok());
  EXPECT_EQ(ranges_seen(single), (std::set<std::pair<std::uint64_t, std::uint64_t>>{{100, 104}}));
}

}  // namespace

namespace {

chain::LogFilter range(std::uint64_t from, std::uint64_t to) {
  chain::LogFilter filter;
  filter.from_block = from;
  filter.to_block = to;
  return filter;
}

// "Nothing there" from the fastest endpoint is not taken on its word while another
// raced endpoint may still answer: an empty eth_getLogs answer, a null block or
// transaction waits for a second opinion; a real value wins over it.
TEST(Racing, NothingThereNeedsASecondOpinion) {
  struct Case {
    const char* name;
    std::size_t logs_at_b;     // logs the slower endpoint holds
    bool b_fails;
    std::size_t providers;
    bool ok;
    std::size_t logs;
  };
  const Case cases[] = {
      {"a fast empty answer loses to a slower real one", 2, false, 2, true, 2},
      {"two empty answers agree", 0, false, 2, true, 0},
      {"an empty answer nobody confirms is a failure", 0, true, 2, false, 0},
      {"a lone endpoint is taken on its word", 0, false, 1, true, 0},
  };
  for (const auto& c : cases) {
    auto pool = make_pool(c.providers, 2);
    for (auto& f : pool.fakes) f->block = 1000;
    if (c.providers > 1) {
      pool.fakes[1]->set("eth_getLogs", {30ms, c.b_fails ? std::optional<std::string>("HTTP error 502") : std::nullopt});
      for (std::size_t i = 0; i < c.logs_at_b; ++i) pool.fakes[1]->logs.push_back(test_support::log_at(5, i));
    }
    auto result = run(pool.orchestrator.get_logs(range(1, 10)));
    ASSERT_EQ(result.ok(), c.ok) << c.name;
    if (result.ok()) {
      EXPECT_EQ(result->size(), c.logs) << c.name;
    } else {
      EXPECT_NE(result.error().message().find("was not confirmed by another endpoint"), std::string::npos)
          << result.error().message();
      EXPECT_FALSE(classify_error(result.error())) << "worth another try";
    }
  }

  // A shard assigned to one endpoint is no exception: its empty answer is asked
  // again of the pool, and the endpoint holding the logs fills it.
  {
    auto shards = make_pool(2, 2);
    for (auto& f : shards.fakes) f->block = 1000;
    for (std::uint64_t b = 1; b <= 10; ++b) shards.fakes[1]->logs.push_back(test_support::log_at(b, 0));
    auto logs = run(shards.orchestrator.get_logs_provider_assigned_shards(range(1, 10)));
    ASSERT_TRUE(logs.ok()) << logs.error().message();
    EXPECT_EQ(logs->size(), 10u) << "a's empty shard 1..5 was not taken on its word";
  }

  auto pool = make_pool(2, 2);
  pool.fakes[1]->set("eth_getBlockByNumber", {30ms});
  pool.fakes[0]->block = 5;  // knows no block 50: answers null at once
  pool.fakes[1]->block = 100;
  auto block = run(pool.orchestrator.get_block_by_number(50));
  ASSERT_TRUE(block.ok()) << block.error().message();
  ASSERT_TRUE(block->has_value()) << "the slower endpoint's block wins over the fast null";
  EXPECT_EQ((*block)->number, 50u);
}

// An answer that does not answer the request is that endpoint's failure: logs out
// of the range, of another address or event, or from a node whose head is below
// the range.
TEST(LogRetrieval, AnswersThatDoNotMatchTheRequestAreRefused) {
  auto stray = make_pool(1, 1);
  stray.fakes[0]->block = 1000;
  stray.fakes[0]->ignore_filter = true;
  stray.fakes[0]->logs = {test_support::log_at(3, 0), test_support::log_at(42, 1)};
  auto outside = run(stray.orchestrator.get_logs(range(1, 10)));
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().message().find("a log of block 42 outside the requested 1 to 10"), std::string::npos)
      << outside.error().message();

  auto other = make_pool(1, 1);
  other.fakes[0]->block = 1000;
  other.fakes[0]->logs = {test_support::log_at(3, 0)};
  auto filter = range(1, 10);
  filter.address = chain::Address{};
  (*filter.address)[19] = 7;
  auto wrong_address = run(other.orchestrator.get_logs(filter));
  ASSERT_FALSE(wrong_address.ok());
  EXPECT_NE(wrong_address.error().message().find("was asked for"), std::string::npos);
  filter.address.reset();
  filter.topic0 = {chain::Hash32{}};
  filter.topic0[0][0] = 1;
  other.fakes[0]->logs[0].topics = {chain::Hash32{}};
  auto wrong_topic = run(other.orchestrator.get_logs(filter));
  ASSERT_FALSE(wrong_topic.ok());
  EXPECT_NE(wrong_topic.error().message().find("first topic was not asked for"), std::string::npos);

  auto lagging = make_pool(2, 2);
  lagging.fakes[0]->block = 8;  // behind: knows nothing of blocks 9 and 10
  lagging.fakes[1]->block = 1000;
  lagging.fakes[1]->set("eth_getLogs", {20ms});
  lagging.fakes[1]->logs = {test_support::log_at(10, 0)};
  auto fresh = run(lagging.orchestrator.get_logs(range(1, 10)));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->size(), 1u);
  EXPECT_EQ(lagging.fakes[0]->calls("eth_getLogs"), 0) << "a range above its head is not even asked";
  EXPECT_EQ(lagging.orchestrator.providers()[0]->head.load(), 8u);
}

// Endpoints of another chain are left out; the chain most endpoints report wins and
// a tie goes to the earliest; with no two agreeing nothing is connected.
TEST(Construction, EndpointsOfAnotherChainAreLeftOut) {
  struct Case {
    std::vector<std::uint64_t> ids;
    std::vector<std::string> kept;
    std::uint64_t chain;
  };
  const Case cases[] = {
      {{1, 1, 5}, {"fake://a", "fake://b"}, 1},
      {{5, 1, 1}, {"fake://b", "fake://c"}, 1},
      {{10, 1, 1, 10}, {"fake://a", "fake://d"}, 10},
      {{7}, {"fake://a"}, 7},
      {{1, 2, 3}, {}, 0},
      {{4, 9}, {}, 0},
  };
  for (const auto& c : cases) {
    rpc::EndpointSettings config;
    config.rpc_urls.clear();
    for (std::size_t i = 0; i < c.ids.size(); ++i) config.rpc_urls.push_back(std::string("fake://") + char('a' + i));
    const auto ids = c.ids;
    ProviderFactory factory = [ids](const std::string& url, const EndpointSettings&) -> Result<EthProviderPtr> {
      auto fake = std::make_shared<FakeProvider>();
      fake->chain = ids[static_cast<std::size_t>(url.back() - 'a')];
      return EthProviderPtr(fake);
    };
    logging::apply_filter("warn");
    logging::Capture capture;
    auto result = run(RpcOrchestrator::with_config(config, factory));
    if (c.kept.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().message().find("The RPC endpoints disagree on the chain: fake://a says"),
                std::string::npos)
          << result.error().message();
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(urls(result->providers()), c.kept);
    EXPECT_EQ(run(result->get_chain_id()).value(), c.chain);
    EXPECT_EQ(capture.count("it reports chain ID"), c.ids.size() - c.kept.size());
  }
}

TEST(EndpointText, SecretsAreMaskedHostsKept) {
  struct Case {
    const char* url;
    const char* shown_prefix;
    bool unchanged;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8545", "http://127.0.0.1:8545", true},
      {"https://eth.llamarpc.com/", "https://eth.llamarpc.com/", true},
      {"https://user:secret@host.example:8443/v3/KEY", "https://host.example:8443/<masked-", false},
      {"https://eth-mainnet.g.alchemy.com/v2/abcdef123", "https://eth-mainnet.g.alchemy.com/<masked-", false},
      {"https://rpc.example/?apikey=KEY", "https://rpc.example/<masked-", false},
      {"fake://a", "fake://a", true},
      {"not a url", "not a url", true},
      {"ws//user:pw@x/KEY", "<unparsable URL <masked-", false},
  };
  for (const auto& c : cases) {
    const auto shown = mask_url(c.url);
    EXPECT_EQ(shown.rfind(c.shown_prefix, 0), 0u) << c.url << " -> " << shown;
    if (c.unchanged) EXPECT_EQ(shown, c.url);
    for (const char* secret : {"secret", "KEY", "abcdef123", "user"}) {
      if (!c.unchanged) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
  }
  EXPECT_NE(mask_url("https://h/v2/KEY1"), mask_url("https://h/v2/KEY2")) << "two endpoints stay distinguishable";
  EXPECT_EQ(mask_url("https://h/v2/KEY1"), mask_url("https://h/v2/KEY1")) << "and the tag is stable";
}

}  // namespace
