// Work an orchestrator started may still be unwinding after its caller has let
// the orchestrator go: that work must not touch the orchestrator's state then.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_provider.hpp"
#include "endpoints/circuit_breaker.hpp"
#include "endpoints/rpc_orchestrator.hpp"

using namespace quorvane;
using namespace quorvane::rpc;
using quorvane::test_support::FakeProvider;
using quorvane::test_support::run;
using namespace std::chrono_literals;

namespace {

// Fails the first shard of a range at once and holds any other until cancelled.
class ShardFake : public FakeProvider {
 public:
  std::atomic<int> unwound{0};

  asio::awaitable<Result<std::vector<chain::Log>>> get_logs(chain::LogFilter filter) override {
    if (filter.from_block == 100) co_return ErrorReport("query returned more than 10000 results");
    try {
      co_await runtime::sleep_for(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      ++unwound;
      throw;
    }
    co_return std::vector<chain::Log>{};
  }
};

// The failed shard ends the call; the other is cancelled and unwinds on a runtime
// thread while the caller already drops the orchestrator. Whether it unwinds
// before or after is up to the scheduler, so the case runs a number of times; the
// sanitizer builds catch any touch of freed state.
TEST(OrchestratorLifetime, ShardCancelledByAFailedOneMayOutliveItsOrchestrator) {
  constexpr int kRounds = 40;
  std::vector<std::shared_ptr<ShardFake>> fakes;
  for (int round = 0; round < kRounds; ++round) {
    rpc::EndpointSettings config;
    config.providers_to_race = 2;
    std::vector<ManagedProviderPtr> managed;
    for (const char* url : {"fake://a", "fake://b"}) {
      auto fake = std::make_shared<ShardFake>();
      fake->block = 1000;  // has the blocks asked for
      config.rpc_urls.push_back(url);
      managed.push_back(std::make_shared<ManagedProvider>(url, std::make_shared<CircuitBreaker>(5, 30s, 3), fake));
      fakes.push_back(fake);
    }
    auto orchestrator = RpcOrchestrator::from_providers(config, std::move(managed));
    auto result = run(orchestrator.get_logs_sharded(chain::LogFilter{100, 109}));
    ASSERT_FALSE(result.ok());
  }
  const auto unwound = [&] {
    int n = 0;
    for (const auto& f : fakes) n += f->unwound;
    return n;
  };
  for (int i = 0; i < 500 && unwound() < 2 * kRounds; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(unwound(), 2 * kRounds) << "every cancelled request ends";
}

}  // namespace
