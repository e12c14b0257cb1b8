#pragma once
// The provider pool: one connection per endpoint that answered at start, each with a
// health score and a circuit breaker. Single-value requests race the healthiest few
// endpoints inside the retry loop; logs are fetched by racing or by shards.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/types.hpp"
#include "circuit_breaker.hpp"
#include "config.hpp"
#include "error.hpp"
#include "eth_provider.hpp"
#include "rpc_rate_limiter.hpp"

namespace quorvane::rpc {

namespace asio = boost::asio;

struct ManagedProvider {
  ManagedProvider(std::string url_, std::shared_ptr<CircuitBreaker> breaker, EthProviderPtr provider_)
      : url(std::move(url_)), circuit_breaker(std::move(breaker)), provider(std::move(provider_)) {}

  const std::string url;  // exactly as configured; names the endpoint everywhere
  const std::shared_ptr<CircuitBreaker> circuit_breaker;
  const EthProviderPtr provider;
  std::atomic<std::uint64_t> health_score{100};

  bool healthy() const { return health_score.load() > 20; }
  // Score and breaker after one finished request.
  void record_success();
  void record_failure();
};

using ManagedProviderPtr = std::shared_ptr<ManagedProvider>;

// Builds the connection for one URL; a malformed URL fails with the parser's text.
using ProviderFactory = std::function<Result<EthProviderPtr>(const std::string& url, const QuorvaneConfig& config)>;

// The JSON-RPC connection used outside tests.
ProviderFactory default_provider_factory();

class RpcOrchestrator {
 public:
  // Connects every URL in order (each within connection_timeout), keeps those that
  // answer and settles the chain id.
  static asio::awaitable<Result<RpcOrchestrator>> with_config(QuorvaneConfig config, ProviderFactory factory = {});

  const QuorvaneConfig& config() const { return *config_; }
  const std::vector<ManagedProviderPtr>& providers() const { return shared_->providers; }
  GlobalRpcMetrics& metrics() const { return *shared_->metrics; }

  // Healthy providers by score (stable), topped up in configured order when short.
  std::vector<ManagedProviderPtr> get_healthy_providers(std::size_t count) const;
  // min(providers, max(providers_to_race, 1)).
  std::size_t racing_width() const;

  asio::awaitable<Result<std::uint64_t>> get_chain_id() const;
  asio::awaitable<Result<std::uint64_t>> get_block_number() const;
  asio::awaitable<Result<std::optional<chain::Block>>> get_block_by_number(std::uint64_t number) const;
  asio::awaitable<Result<std::optional<chain::Transaction>>> get_transaction_by_hash(chain::Hash32 hash) const;
  asio::awaitable<Result<chain::Bytes>> call(chain::Address to, chain::Bytes data) const;

  asio::awaitable<Result<std::vector<chain::Log>>> get_logs(chain::LogFilter filter) const;
  asio::awaitable<Result<std::vector<chain::Log>>> get_logs_sharded(chain::LogFilter filter) const;
  asio::awaitable<Result<std::vector<chain::Log>>> get_logs_provider_assigned_shards(chain::LogFilter filter) const;

  // One request on one provider behind its breaker; the request gets the provider.
  using LogsRequest = std::function<asio::awaitable<Result<std::vector<chain::Log>>>(const EthProviderPtr&)>;
  asio::awaitable<Result<std::vector<chain::Log>>> execute_with_circuit_breaker(ManagedProviderPtr provider,
                                                                                 std::string operation,
                                                                                 LogsRequest request) const;

  template <typename T>
  using ProviderRequest = std::function<asio::awaitable<Result<T>>(const ManagedProviderPtr&)>;
  using ErrorWrapper = std::function<ErrorReport(const ManagedProviderPtr&, const ErrorReport&)>;
  // What a race does with each finished request: a failure is turned into the
  // error the race reports (wrapped, maybe logged); a success may be logged.
  template <typename T>
  struct RaceHooks {
    ErrorWrapper on_failure;
    std::function<void(const ManagedProviderPtr&, const T&)> on_success;
  };

  // The first value of `request` sent to every one of `providers` at once, each
  // under the request deadline and scored; once a value is taken the others are
  // cancelled. When all fail: the last failure as `on_failure` made it.
  template <typename T>
  asio::awaitable<Result<T>> first_success(std::vector<ManagedProviderPtr> providers, ProviderRequest<T> request,
                                           RaceHooks<T> hooks) const;

  // Races `request` across the selected providers with the racing log lines; each
  // failure is wrapped by `wrap_error`.
  template <typename T>
  asio::awaitable<Result<T>> race_request(std::string operation, ProviderRequest<T> request,
                                          ErrorWrapper wrap_error) const;

  // Providers for a race of `width`: by health, skipping those whose breaker is
  // open while others can go instead. When every breaker is open the plain health
  // selection goes out rather than nothing.
  std::vector<ManagedProviderPtr> select_racers(std::size_t width) const;

  // The retry decision for this pool's errors (its endpoint URLs do not take part).
  bool is_permanent(const ErrorReport& error) const;

  // Used by tests to build pools from fakes without a network.
  static RpcOrchestrator from_providers(QuorvaneConfig config, std::vector<ManagedProviderPtr> providers);

 private:
  // A single-value operation: the race inside the orchestrator's retry loop; each
  // provider's failure reads "{failure_prefix}{url}: {error}".
  template <typename T>
  asio::awaitable<Result<T>> single_value(std::string operation, ProviderRequest<T> request,
                                          std::string failure_prefix) const;

  struct Shared {
    std::vector<ManagedProviderPtr> providers;
    std::shared_ptr<GlobalRpcMetrics> metrics;
  };
  RpcOrchestrator(std::shared_ptr<const QuorvaneConfig> config, std::shared_ptr<Shared> shared)
      : config_(std::move(config)), shared_(std::move(shared)) {}

  std::shared_ptr<const QuorvaneConfig> config_;
  std::shared_ptr<Shared> shared_;
};

// The text a request ending in its deadline fails with (transient by its wording).
ErrorReport request_timeout_error(Duration limit);

}  // namespace quorvane::rpc

#include "rpc_orchestrator_race.hpp"
