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
#include "endpoints/circuit_breaker.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "error.hpp"
#include "rpc/eth_provider.hpp"
#include "endpoints/rpc_rate_limiter.hpp"

namespace quorvane::rpc {

namespace asio = boost::asio;

struct ManagedProvider {
  ManagedProvider(std::string url_, std::shared_ptr<CircuitBreaker> breaker, EthProviderPtr provider_)
      : url(std::move(url_)), circuit_breaker(std::move(breaker)), provider(std::move(provider_)) {}

  // Scores stop growing here: an endpoint with a long good history that dies then
  // falls behind a fresh one (100) within three failures instead of thousands.
  static constexpr std::uint64_t kMaxHealthScore = 110;

  const std::string url;  // as configured, credentials and keys masked; names the endpoint everywhere
  const std::shared_ptr<CircuitBreaker> circuit_breaker;
  const EthProviderPtr provider;
  std::atomic<std::uint64_t> health_score{100};
  // The highest block this endpoint has said it has (0: not asked yet). An answer
  // about blocks above it would come from a node that has not seen them.
  std::atomic<std::uint64_t> head{0};

  bool healthy() const { return health_score.load() > 20; }
  void note_head(std::uint64_t block);
  // Score and breaker after one finished request.
  void record_success();
  void record_failure();
};

using ManagedProviderPtr = std::shared_ptr<ManagedProvider>;

// Builds the connection for one URL; a malformed URL fails with the parser's text.
using ProviderFactory = std::function<Result<EthProviderPtr>(const std::string& url, const EndpointSettings& config)>;

// The JSON-RPC connection used outside tests.
ProviderFactory default_provider_factory();

class RpcOrchestrator {
 public:
  // Connects every URL in order (each within connection_timeout), keeps those that
  // answer and settles the chain id.
  static asio::awaitable<Result<RpcOrchestrator>> with_config(EndpointSettings config, ProviderFactory factory = {});

  const EndpointSettings& config() const { return *config_; }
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

  // One log request on one provider behind its breaker.
  asio::awaitable<Result<std::vector<chain::Log>>> execute_with_circuit_breaker(ManagedProviderPtr provider,
                                                                                 std::string operation,
                                                                                 chain::LogFilter filter) const;

  template <typename T>
  using ProviderRequest = std::function<asio::awaitable<Result<T>>(const ManagedProviderPtr&)>;
  using ErrorWrapper = std::function<ErrorReport(const ManagedProviderPtr&, const ErrorReport&)>;
  // What a race does with each finished request: a failure is turned into the
  // error the race reports (wrapped, maybe logged); a success may be logged.
  template <typename T>
  struct RaceHooks {
    ErrorWrapper on_failure;
    std::function<void(const ManagedProviderPtr&, const T&)> on_success;
    // Values that say "nothing there" (no logs, no such block): from one endpoint
    // alone they may be a lagging or lying node, so while another raced endpoint
    // may still answer, such a value waits for a second opinion.
    std::function<bool(const T&)> needs_agreement;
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
                                          ErrorWrapper wrap_error,
                                          std::function<bool(const T&)> needs_agreement = {}) const;

  // Providers for a race of `width`: by health, skipping those whose breaker is
  // open while others can go instead. When every breaker is open the plain health
  // selection goes out rather than nothing.
  std::vector<ManagedProviderPtr> select_racers(std::size_t width) const;

  // The retry decision for this pool's errors (its endpoint URLs do not take part).
  bool is_permanent(const ErrorReport& error) const;

  // Used by tests to build pools from fakes without a network.
  static RpcOrchestrator from_providers(EndpointSettings config, std::vector<ManagedProviderPtr> providers);

 private:
  // For work handed to a fan-out: a cancelled part may run on after its caller has
  // returned, so it holds a copy of the orchestrator (shared state included) rather
  // than pointing at one that may be gone.
  static asio::awaitable<Result<std::vector<chain::Log>>> logs_on(RpcOrchestrator self, chain::LogFilter filter);
  static asio::awaitable<Result<std::vector<chain::Log>>> assigned_logs_on(RpcOrchestrator self,
                                                                           ManagedProviderPtr provider,
                                                                           chain::LogFilter filter);

  // A single-value operation: the race inside the orchestrator's retry loop; each
  // provider's failure reads "{failure_prefix}{url}: {error}".
  template <typename T>
  asio::awaitable<Result<T>> single_value(std::string operation, ProviderRequest<T> request,
                                          std::string failure_prefix,
                                          std::function<bool(const T&)> needs_agreement = {}) const;

  struct Shared {
    std::vector<ManagedProviderPtr> providers;
    std::shared_ptr<GlobalRpcMetrics> metrics;
  };
  RpcOrchestrator(std::shared_ptr<const EndpointSettings> config, std::shared_ptr<Shared> shared)
      : config_(std::move(config)), shared_(std::move(shared)) {}

  std::shared_ptr<const EndpointSettings> config_;
  std::shared_ptr<Shared> shared_;
};

// The text a request ending in its deadline fails with (transient by its wording).
ErrorReport request_timeout_error(Duration limit);

// The providers that report the chain most of them report (on a tie, the first's),
// with a warning for each one left out; an error when no two agree.
Result<std::vector<ManagedProviderPtr>> agree_on_chain(const std::vector<ManagedProviderPtr>& providers,
                                                       const std::vector<std::uint64_t>& chain_ids);

}  // namespace quorvane::rpc

#include "endpoints/rpc_orchestrator_race.hpp"
