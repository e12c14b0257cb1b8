/*
 * Builds the provider pool and runs every chain request over it. Startup connects each URL, keeps
 * those whose chain id answers in time, and gives each one a circuit breaker and a health score of
 * 100. Later requests pick the highest-scoring providers through get_healthy_providers.
 * Single-value reads race those providers inside execute_with_retry, while get_logs races once
 * without retries. The two sharded variants split a block range and join the shard results through
 * a concurrent channel sized so every detached task can post its one report. Each finished request
 * moves its provider's score, which steers later selection.
 */
#include "rpc_orchestrator.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <cmath>

#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "rpc_retry_service.hpp"

namespace quorvane::rpc {
namespace {

// True when a provider's error text carries the 32701 code or the "Please specify an address"
// wording. get_logs uses it only to choose the wording of its debug line; the error is scored and
// kept either way.
bool requires_address(const std::string& text) {
  return text.find("32701") != std::string::npos || text.find("Please specify an address") != std::string::npos;
}

// Keeps the error's other content through wrap and puts the prefix in front of its message, so a
// failure names the endpoint it came from.
ErrorReport prefixed(const std::string& prefix, const ErrorReport& error) { return error.wrap(prefix + error.message()); }

using Logs = std::vector<chain::Log>;
using LogsChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, std::shared_ptr<Result<Logs>>)>;

// A log request on one provider under the request deadline; reports its index.
asio::awaitable<void> logs_task(EthProviderPtr provider, chain::LogFilter filter, Duration deadline, std::size_t index,
                                std::shared_ptr<LogsChannel> channel) {
  // Stays null when the request threw, which the reader takes as a task that ended without a
  // result.
  std::shared_ptr<Result<Logs>> report;
  try {
    // with_timeout yields an empty outcome when the deadline passes first. That case becomes the
    // request timeout error, so the task still posts a report.
    auto outcome = co_await runtime::with_timeout(provider->get_logs(std::move(filter)), deadline);
    report = std::make_shared<Result<Logs>>(outcome ? std::move(*outcome) : Result<Logs>(request_timeout_error(deadline)));
  } catch (const std::exception& e) {
    report.reset();  // a task that died: reported without a result
  }
  // The channel is created with room for one report per task, so each task's single send finds
  // space even after the reader has returned with an earlier success.
  channel->try_send(boost::system::error_code{}, index, std::move(report));
}

// Sizes of sharded ranges: ceil(blocks / parts), computed in floating point.
std::uint64_t shard_size(std::uint64_t from, std::uint64_t to, std::uint64_t parts) {
  // The +1 makes the range inclusive at both ends. Example: from 100, to 109 and parts 3 give 10
  // blocks; 10 / 3 = 3.33 rounds up to 4, giving shards of 4, 4 and 2 blocks.
  const double blocks = static_cast<double>(to - from) + 1.0;
  const auto size = static_cast<std::uint64_t>(std::ceil(blocks / static_cast<double>(parts)));
  return std::max<std::uint64_t>(size, 1);
}

}  // namespace

// Used by every path that runs a request under with_timeout when the deadline passes before the
// request ends.
ErrorReport request_timeout_error(Duration limit) {
  return ErrorReport("request timeout after " + logging::format_duration(limit));
}

// Each success adds one point with no upper bound, so a long-lived provider can build a lead well
// above the starting 100.
void ManagedProvider::record_success() {
  circuit_breaker->record_success();
  health_score.fetch_add(1);
}

void ManagedProvider::record_failure() {
  circuit_breaker->record_failure();
  // Subtracts 5 and floors at zero with a compare-exchange loop, because another request may
  // change the score at the same time; a failed exchange reloads current and recomputes the step.
  // From 100, 16 failures in a row reach 20, which is no longer above the healthy threshold of 20.
  std::uint64_t current = health_score.load();
  while (!health_score.compare_exchange_weak(current, current >= 5 ? current - 5 : 0)) {
  }
}

// Takes the providers as given, with no connection check and no chain id query, unlike
// with_config. Config and the shared provider list sit behind shared pointers, so copies of the
// orchestrator share the pool, the scores and the metrics.
RpcOrchestrator RpcOrchestrator::from_providers(QuorvaneConfig config, std::vector<ManagedProviderPtr> providers) {
  auto shared = std::make_shared<Shared>();
  shared->providers = std::move(providers);
  shared->metrics = std::make_shared<GlobalRpcMetrics>();
  return RpcOrchestrator(std::make_shared<const QuorvaneConfig>(std::move(config)), std::move(shared));
}

asio::awaitable<Result<RpcOrchestrator>> RpcOrchestrator::with_config(QuorvaneConfig config, ProviderFactory factory) {
  // An empty URL list fails before any connection is tried.
  if (config.rpc_urls.empty()) co_return ErrorReport("At least one RPC URL must be provided");
  if (!factory) factory = default_provider_factory();
  auto& log = log::rpc_orchestrator();
  log.info("Creating RpcOrchestrator with {} RPC URL(s)", config.rpc_urls.size());

  std::vector<ManagedProviderPtr> providers;
  for (const auto& url : config.rpc_urls) {
    auto built = factory(url, config);
    if (!built.ok()) {
      log.warn("Failed to connect to RPC at {}: {}", url, built.error().message());
      continue;
    }
    // The limits are read from the URL and only logged here; they are not passed to the provider
    // or the breaker built below.
    const auto limits = RpcProviderLimits::from_url(url);
    log.info("Configuring rate limiting for {}: {} CU/s", url, limits.compute_units_per_second);
    log.info("Provider configured with limits: {} CU/s, {} retries", limits.compute_units_per_second, limits.retries);
    EthProviderPtr provider = std::move(built.value());
    // Each endpoint must answer a chain id query within connection_timeout to join the pool. An
    // empty outcome means the deadline passed and an error result means the endpoint answered with
    // a failure; both skip the URL.
    auto answer = co_await runtime::with_timeout(provider->chain_id(), config.connection_timeout);
    if (!answer) {
      log.warn("Failed to connect to RPC at {}: Timed out connecting to RPC at {}", url, url);
      continue;
    }
    if (!answer->ok()) {
      log.warn("Failed to connect to RPC at {}: {}", url, answer->error().message());
      continue;
    }
    // Each kept provider gets its own breaker built from the configured thresholds and starts at
    // health score 100.
    auto breaker = std::make_shared<CircuitBreaker>(config.failure_threshold, config.recovery_timeout,
                                                    config.success_threshold);
    providers.push_back(std::make_shared<ManagedProvider>(url, std::move(breaker), std::move(provider)));
    log.info("Successfully connected to RPC at {}", url);
  }
  // Fails only when no endpoint answered; a partial pool is kept.
  if (providers.empty()) co_return ErrorReport("Failed to connect to any of the provided RPC URLs");
  log.info("Successfully connected to {}/{} RPC endpoints", providers.size(), config.rpc_urls.size());

  auto orchestrator = from_providers(std::move(config), std::move(providers));
  // The chain id is asked once more through the pool's retrying race; if that fails, the whole
  // construction fails with its error.
  auto chain_id = co_await orchestrator.get_chain_id();
  if (!chain_id.ok()) co_return std::move(chain_id).error();
  log.info("Connected to chain ID: {}", *chain_id);
  co_return orchestrator;
}

bool RpcOrchestrator::is_permanent(const ErrorReport& error) const {
  // Serves as the stop condition of every execute_with_retry loop in this file: true ends retrying
  // at once.
  return classify_error_without(error, config_->rpc_urls);
}

std::size_t RpcOrchestrator::racing_width() const {
  // Example: providers_to_race 0 with three providers gives 1, and providers_to_race 5 with three
  // providers gives 3. The width is never more than the pool size and is 0 only for an empty pool.
  const auto wanted = std::max<std::uint64_t>(config_->providers_to_race, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(shared_->providers.size(), wanted));
}

std::vector<ManagedProviderPtr> RpcOrchestrator::get_healthy_providers(std::size_t count) const {
  const auto& all = shared_->providers;
  std::vector<std::pair<std::uint64_t, ManagedProviderPtr>> healthy;
  for (const auto& p : all) {
    // Providers scoring above 20 are ranked highest first; stable_sort keeps configured order
    // among equal scores.
    const auto score = p->health_score.load();
    if (score > 20) healthy.emplace_back(score, p);
  }
  std::stable_sort(healthy.begin(), healthy.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ManagedProviderPtr> selected;
  for (auto& [score, p] : healthy) {
    if (selected.size() >= count) break;
    selected.push_back(p);
  }
  // When fewer than count providers are healthy, this top-up pass adds unhealthy ones in
  // configured order. The result has min(count, pool size) entries, so a pool where every score is
  // low still gets requests.
  for (const auto& p : all) {
    if (selected.size() >= count) break;
    if (std::find(selected.begin(), selected.end(), p) == selected.end()) selected.push_back(p);
  }
  return selected;
}

// Each operation builds its retry loop in a statement of its own before awaiting it:
// g++ 12 destroys a lambda temporary inside a co_await expression twice.
asio::awaitable<Result<std::uint64_t>> RpcOrchestrator::get_chain_id() const {
  // The copy shares config and pool through shared pointers, keeping them alive for as long as the
  // retry loop and its races run.
  auto self = *this;
  // The lambda builds a new race each time it is called, so an attempt races the providers that
  // are healthiest at that moment. An error that is_permanent accepts stops the loop.
  auto op = execute_with_retry(RpcRetryPolicy::orchestrator(), [self]() {
    return self.race_request<std::uint64_t>(
        "get_chain_id", [](const ManagedProviderPtr& p) { return p->provider->chain_id(); },
        [](const ManagedProviderPtr& p, const ErrorReport& e) {
          return prefixed("Failed to get chain ID from " + p->url + ": ", e);
        });
  }, [self](const ErrorReport& e) { return self.is_permanent(e); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::uint64_t>> RpcOrchestrator::get_block_number() const {
  auto self = *this;
  // Same pattern as get_chain_id, with block_number as the raced request.
  auto op = execute_with_retry(RpcRetryPolicy::orchestrator(), [self]() {
    return self.race_request<std::uint64_t>(
        "get_block_number", [](const ManagedProviderPtr& p) { return p->provider->block_number(); },
        [](const ManagedProviderPtr& p, const ErrorReport& e) {
          return prefixed("Failed to get block number from " + p->url + ": ", e);
        });
  }, [self](const ErrorReport& e) { return self.is_permanent(e); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::optional<chain::Block>>> RpcOrchestrator::get_block_by_number(std::uint64_t number) const {
  auto self = *this;
  using Value = std::optional<chain::Block>;
  auto op = execute_with_retry(RpcRetryPolicy::orchestrator(), [self, number]() {
    return self.race_request<Value>(
        "get_block_by_number",
        [number](const ManagedProviderPtr& p) -> asio::awaitable<Result<Value>> {
          // Wrapped in a coroutine only to log each provider's own outcome; the result passes
          // through unchanged. An empty optional is a success, so a provider that finds no block
          // wins the race like one that returns a block.
          auto result = co_await p->provider->block_by_number(number);
          if (result.ok()) {
            log::rpc_orchestrator().debug("✅ get_block_by_number {} from {}", number, p->url);
          } else {
            log::rpc_orchestrator().debug("❌ get_block_by_number {} failed from {}: {}", number, p->url,
                                          result.error().message());
          }
          co_return result;
        },
        [](const ManagedProviderPtr& p, const ErrorReport& e) {
          return prefixed("Failed to get block by number from " + p->url + ": ", e);
        });
  }, [self](const ErrorReport& e) { return self.is_permanent(e); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::optional<chain::Transaction>>> RpcOrchestrator::get_transaction_by_hash(
    chain::Hash32 hash) const {
  auto self = *this;
  using Value = std::optional<chain::Transaction>;
  auto op = execute_with_retry(RpcRetryPolicy::orchestrator(), [self, hash]() {
    return self.race_request<Value>(
        "get_transaction_by_hash", [hash](const ManagedProviderPtr& p) { return p->provider->transaction_by_hash(hash); },
        [](const ManagedProviderPtr& p, const ErrorReport& e) {
          return prefixed("Failed to get transaction by hash from " + p->url + ": ", e);
        });
  }, [self](const ErrorReport& e) { return self.is_permanent(e); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<chain::Bytes>> RpcOrchestrator::call(chain::Address to, chain::Bytes data) const {
  auto& metrics = *shared_->metrics;
  // The request is counted once and marked active through the guard for the whole call, every
  // retry included.
  metrics.record_request("contract_call");
  ActiveRequestGuard active(metrics);
  auto self = *this;
  // The checksummed text is built once and used only in log lines.
  const std::string to_text = chain::to_checksum(to);
  // to and data are captured by value here and again in each provider's request, so every attempt
  // and every racer sends the same bytes.
  auto op = execute_with_retry(RpcRetryPolicy::orchestrator(), [self, to, data, to_text]() {
    return self.race_request<chain::Bytes>(
        "contract_call",
        [to, data, to_text](const ManagedProviderPtr& p) -> asio::awaitable<Result<chain::Bytes>> {
          auto result = co_await p->provider->call(to, data);
          if (result.ok()) {
            log::rpc_orchestrator().debug("✅ call {} from {}: {} bytes", to_text, p->url, result->size());
          } else {
            log::rpc_orchestrator().debug("❌ call {} failed from {}: {}", to_text, p->url, result.error().message());
          }
          co_return result;
        },
        [](const ManagedProviderPtr& p, const ErrorReport& e) {
          return prefixed("Failed to call contract from " + p->url + ": ", e);
        });
  }, [self](const ErrorReport& e) { return self.is_permanent(e); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::get_logs(chain::LogFilter filter) const {
  auto& metrics = *shared_->metrics;
  // Races the request once, with no retry loop and no circuit-breaker check. Scoring happens here
  // as reports are read, so a provider whose answer arrives after the winner's is not scored.
  metrics.record_request("get_logs");
  ActiveRequestGuard active(metrics);
  auto& log = log::rpc_orchestrator();

  // Width and selection follow the same rule as the single-value races.
  const auto selected = get_healthy_providers(racing_width());
  if (selected.empty()) co_return ErrorReport("No providers available for get_logs");
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<LogsChannel>(executor, selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    asio::co_spawn(executor, logs_task(selected[i]->provider, filter, config_->request_timeout, i, channel),
                   asio::detached);
  }
  std::optional<ErrorReport> last_error;
  // Each task posts exactly once, so reading selected.size() reports drains them all unless a
  // success returns early. The index maps each report back to its provider.
  for (std::size_t n = 0; n < selected.size(); ++n) {
    auto [ec, index, report] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    const auto& provider = selected[index];
    // A null report comes from a task that threw; its provider is not scored.
    if (!report) {
      last_error = ErrorReport("get_logs join error: task ended without a result");
      continue;
    }
    if (report->ok()) {
      provider->record_success();
      log.debug("✅ get_logs: {} logs from {}", report->value().size(), provider->url);
      // The first success wins. The remaining tasks still run detached and post into the channel,
      // which they keep alive through their shared pointer.
      co_return std::move(*report);
    }
    provider->record_failure();
    const auto& message = report->error().message();
    if (requires_address(message)) {
      log.debug("⚠️ Provider {} requires address for get_logs", provider->url);
    } else {
      log.debug("❌ get_logs failed from {}: {}", provider->url, message);
    }
    last_error = prefixed("get_logs failed from " + provider->url + ": ", report->error());
  }
  // last_error is always set here: the loop ran at least once, and each pass either returned or
  // assigned it.
  co_return *last_error;
}

namespace {

using ShardChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, std::shared_ptr<Result<Logs>>)>;

// Each shard goes through the full get_logs race, so any selected provider can answer it.
asio::awaitable<void> shard_task(RpcOrchestrator orchestrator, chain::LogFilter filter, std::size_t index,
                                 std::shared_ptr<ShardChannel> channel) {
  std::shared_ptr<Result<Logs>> report;
  try {
    report = std::make_shared<Result<Logs>>(co_await orchestrator.get_logs(std::move(filter)));
  } catch (const std::exception&) {
    report.reset();
  }
  channel->try_send(boost::system::error_code{}, index, std::move(report));
}

// Unlike shard_task, this binds the shard to one provider behind its breaker, with no racing and
// no retry.
asio::awaitable<void> assigned_shard_task(RpcOrchestrator orchestrator, ManagedProviderPtr provider,
                                          chain::LogFilter filter, std::size_t index,
                                          std::shared_ptr<ShardChannel> channel) {
  std::shared_ptr<Result<Logs>> report;
  try {
    // Built outside the co_await: g++ 12 destroys a lambda temporary in a co_await
    // expression twice.
    RpcOrchestrator::LogsRequest request = [filter](const EthProviderPtr& p) { return p->get_logs(filter); };
    auto op = orchestrator.execute_with_circuit_breaker(provider, "get_logs_assigned", std::move(request));
    report = std::make_shared<Result<Logs>>(co_await std::move(op));
  } catch (const std::exception&) {
    report.reset();
  }
  channel->try_send(boost::system::error_code{}, index, std::move(report));
}

}  // namespace

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::get_logs_sharded(chain::LogFilter filter) const {
  // The shard count comes straight from providers_to_race rather than racing_width, so it can
  // exceed the pool size; each shard then races on its own.
  const std::uint64_t n = config_->providers_to_race;
  const auto from = filter.from_block;
  const auto to = filter.to_block;
  // A single block, an inverted range or fewer than two shards falls back to one plain get_logs.
  if (!(from < to && n >= 2)) co_return co_await get_logs(std::move(filter));

  const auto size = shard_size(from, to, n);
  auto executor = co_await asio::this_coro::executor;
  std::vector<chain::LogFilter> shards;
  for (std::uint64_t start = from; start <= to && shards.size() < n;) {
    // The last shard is cut at to; comparing to - start with size - 1 avoids computing start +
    // size - 1 past the range. Example: from 100, to 109 and n 3 give size 4 and shards 100-103,
    // 104-107 and 108-109.
    const std::uint64_t end = (to - start < size - 1) ? to : start + size - 1;
    shards.push_back(filter.with_range(start, end));
    // Stopping at end == to keeps start += size from running past to, which near the top of the
    // uint64 range would wrap.
    if (end == to) break;
    start += size;
  }
  auto channel = std::make_shared<ShardChannel>(executor, shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    asio::co_spawn(executor, shard_task(*this, shards[i], i, channel), asio::detached);
  }
  Logs all;
  for (std::size_t k = 0; k < shards.size(); ++k) {
    // Logs are appended in arrival order, not block order; the index is not used.
    auto [ec, index, report] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)index;
    // The first null or failed shard ends the call; the other shard tasks keep running detached
    // and their results are dropped.
    if (!report) co_return ErrorReport("join error: shard task ended without a result");
    if (!report->ok()) co_return std::move(*report).error();
    auto& logs = report->value();
    all.insert(all.end(), std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
  }
  co_return all;
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::get_logs_provider_assigned_shards(
    chain::LogFilter filter) const {
  auto& log = log::rpc_orchestrator();
  // Shards here follow racing_width, so there is at most one shard per provider in the pool.
  const std::size_t m = racing_width();
  const auto from = filter.from_block;
  const auto to = filter.to_block;
  // Falls back to plain get_logs for a single block, an inverted range or a width of one.
  if (!(from < to && m != 1)) co_return co_await get_logs(std::move(filter));

  const std::uint64_t total = to - from + 1;
  const auto size = shard_size(from, to, m);
  // Returns m providers, healthy ones first and topped up from the rest; shard i goes to the i-th
  // of them.
  const auto selected = get_healthy_providers(m);
  log.info("🚀 Provider-assigned shards: {} shards across {} providers for {} blocks", m, selected.size(), total);
  auto executor = co_await asio::this_coro::executor;
  std::vector<chain::LogFilter> shards;
  std::vector<ManagedProviderPtr> owners;
  for (std::size_t i = 0; i < selected.size() && i < m; ++i) {
    const auto offset = static_cast<std::uint64_t>(i) * size;
    // Stops when the range has fewer blocks than providers: from 0 and to 2 with m 5 give size 1
    // and three shards, though the log line above still reports m.
    if (offset > to - from) break;
    const std::uint64_t start = from + offset;
    const std::uint64_t end = (to - start < size - 1) ? to : start + size - 1;
    log.info("📦 Shard {}: blocks {}-{} assigned to provider {}", i, start, end, selected[i]->url);
    shards.push_back(filter.with_range(start, end));
    owners.push_back(selected[i]);
  }
  auto channel = std::make_shared<ShardChannel>(executor, shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    asio::co_spawn(executor, assigned_shard_task(*this, owners[i], shards[i], i, channel), asio::detached);
  }
  Logs all;
  std::vector<std::size_t> failed;
  for (std::size_t k = 0; k < shards.size(); ++k) {
    auto [ec, index, report] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    // A task that threw ends the whole call, unlike an ordinary shard failure.
    if (!report) co_return ErrorReport("join error: shard task ended without a result");
    if (!report->ok()) {
      log.warn("⚠️ Shard failed: {}, continuing with other shards", report->error().message());
      // Only the index is kept, so the same shard filter can be sent again below.
      failed.push_back(index);
      continue;
    }
    log.debug("📥 Shard completed with {} logs", report->value().size());
    auto& logs = report->value();
    all.insert(all.end(), std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
  }
  // A failed shard is fetched again across the whole pool rather than left as a hole:
  // a result with missing blocks would look complete to the caller.
  for (const auto index : failed) {
    // Retries run one at a time over the whole pool through get_logs; the first one that still
    // fails ends the call and drops the logs gathered so far.
    auto again = co_await get_logs(shards[index]);
    if (!again.ok()) co_return std::move(again).error();
    auto& logs = again.value();
    all.insert(all.end(), std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
  }
  log.info("✅ Provider-assigned shards completed: {} total logs", all.size());
  co_return all;
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::execute_with_circuit_breaker(
    ManagedProviderPtr provider, std::string operation, LogsRequest request) const {
  // An open breaker refuses the request without calling the provider and without changing its
  // score.
  if (!provider->circuit_breaker->allow_request()) {
    co_return ErrorReport("Circuit breaker is open for " + provider->url + " (" + operation + ")");
  }
  auto outcome = co_await runtime::with_timeout(request(provider->provider), config_->request_timeout);
  // A deadline miss is scored as a failure like any other error.
  Result<Logs> result = outcome ? std::move(*outcome) : Result<Logs>(request_timeout_error(config_->request_timeout));
  if (result.ok()) {
    provider->record_success();
    co_return result;
  }
  provider->record_failure();
  // Failure text reads "Failed to {operation} from {url}: {error}".
  co_return prefixed("Failed to " + operation + " from " + provider->url + ": ", result.error());
}

}  // namespace quorvane::rpc
