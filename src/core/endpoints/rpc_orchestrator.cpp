/*
 * Runs the provider pool: connecting and vetting each configured endpoint, keeping a per-endpoint
 * health score and known head, choosing which endpoints to ask, and fetching logs in three ways.
 * with_config builds each connection, drops endpoints that fail or time out, keeps only those on
 * the majority chain, and then confirms the chain id through the pool itself. Copies of an
 * RpcOrchestrator share one Shared block, so scores, heads, breakers and metrics changed through
 * any copy are seen by all. Single-value requests hand off to the templated single_value path,
 * which races inside a retry loop. get_logs races once, while the two sharded variants split the
 * block range and fall back to get_logs.
 */
#include "endpoints/rpc_orchestrator.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "rpc/endpoint_url.hpp"
#include "endpoints/answer_checks.hpp"
#include "endpoints/chain_agreement.hpp"
#include "endpoints/rpc_retry_service.hpp"

namespace quorvane::rpc {
namespace {

// Builds the report through error.wrap, with a message that is the prefix followed by the original
// message, e.g. "get_logs failed from X: " + "timeout".
ErrorReport prefixed(const std::string& prefix, const ErrorReport& error) { return error.wrap(prefix + error.message()); }

using Logs = std::vector<chain::Log>;

// eth_getLogs on one endpoint, refused up front when the range ends above the head
// it knows of (after asking it once more), and checked against the request.
asio::awaitable<Result<Logs>> checked_logs(ManagedProviderPtr p, chain::LogFilter filter) {
  // A head of 0 means this endpoint was never asked, so any to_block above 0 triggers one fresh
  // block_number. For example, with head 100 and to_block 120, an answer of 130 lets the request
  // go, while an answer of 110 refuses it as head_below(110, 120).
  if (filter.to_block > p->head.load()) {
    auto head = co_await p->provider->block_number();
    // If the head cannot be read, this endpoint's attempt fails with that error rather than
    // sending the logs request blindly.
    if (!head.ok()) co_return std::move(head).error();
    p->note_head(head.value());
    if (filter.to_block > p->head.load()) {
      co_return endpoints::head_below(p->head.load(), filter.to_block);
    }
  }
  auto logs = co_await p->provider->get_logs(filter);
  if (!logs.ok()) co_return logs;
  // Every returned log is checked against the filter's query. The first log outside it fails the
  // whole answer instead of being dropped, so a wrong node cannot pass partial data.
  const auto query = rpc::LogQuery::of(filter);
  for (const auto& log : logs.value()) {
    if (auto stray = rpc::stray_log(log, query)) co_return rpc::stray_answer(*stray);
  }
  co_return logs;
}

// Sizes of sharded ranges: ceil(blocks / parts), computed in floating point.
std::uint64_t shard_size(std::uint64_t from, std::uint64_t to, std::uint64_t parts) {
  // The range is inclusive, hence the +1. For example, 100..199 is 100 blocks, and with 3 parts
  // the size is ceil(33.33) = 34.
  const double blocks = static_cast<double>(to - from) + 1.0;
  const auto size = static_cast<std::uint64_t>(std::ceil(blocks / static_cast<double>(parts)));
  // The size is never below 1, so the shard loops that step by it always advance.
  return std::max<std::uint64_t>(size, 1);
}

}  // namespace

ErrorReport request_timeout_error(Duration limit) {
  return ErrorReport(ErrorCause::Timeout, "request timeout after " + logging::format_duration(limit));
}

void ManagedProvider::note_head(std::uint64_t block) {
  // Only raises the head. An equal or lower block leaves it alone, and a failed
  // compare_exchange_weak reloads current, so a concurrent higher write ends the loop.
  std::uint64_t current = head.load();
  while (block > current && !head.compare_exchange_weak(current, block)) {
  }
}

void ManagedProvider::record_success() {
  circuit_breaker->record_success();
  // Adds one per success until kMaxHealthScore (110). At the cap the loop exits without writing.
  std::uint64_t current = health_score.load();
  while (current < kMaxHealthScore && !health_score.compare_exchange_weak(current, current + 1)) {
  }
}

void ManagedProvider::record_failure() {
  circuit_breaker->record_failure();
  // Takes 5 per failure, floored at 0. From a fresh 100, sixteen failures reach 20, which is no
  // longer healthy (healthy needs more than 20).
  std::uint64_t current = health_score.load();
  while (!health_score.compare_exchange_weak(current, current >= 5 ? current - 5 : 0)) {
  }
}

RpcOrchestrator RpcOrchestrator::from_providers(EndpointSettings config, std::vector<ManagedProviderPtr> providers) {
  // Providers and metrics live in one shared block, so every copy of the returned orchestrator,
  // including those captured by retries and fan-outs, sees the same scores and counters.
  auto shared = std::make_shared<Shared>();
  shared->providers = std::move(providers);
  shared->metrics = std::make_shared<GlobalRpcMetrics>();
  return RpcOrchestrator(std::make_shared<const EndpointSettings>(std::move(config)), std::move(shared));
}

asio::awaitable<Result<RpcOrchestrator>> RpcOrchestrator::with_config(EndpointSettings config, ProviderFactory factory) {
  // An empty URL list fails before any factory runs.
  if (config.rpc_urls.empty()) co_return ErrorReport("At least one RPC URL must be provided");
  if (!factory) factory = default_provider_factory();
  auto& log = log::rpc_orchestrator();
  log.info("Creating RpcOrchestrator with {} RPC URL(s)", config.rpc_urls.size());

  std::vector<ManagedProviderPtr> providers;
  std::vector<std::uint64_t> chain_ids;
  for (const auto& url : config.rpc_urls) {
    // The masked form is what every log line shows and what becomes the provider's url.
    const std::string shown = mask_url(url);
    auto built = factory(url, config);
    // A URL the factory cannot build is skipped. Only an empty pool at the end is fatal.
    if (!built.ok()) {
      log.warn("Failed to connect to RPC at {}: {}", shown, built.error().message());
      continue;
    }
    // These limits are read from the URL and, in this function, only appear in the two log lines
    // below.
    const auto limits = RpcProviderLimits::from_url(url);
    log.info("Configuring rate limiting for {}: {} CU/s", shown, limits.compute_units_per_second);
    log.info("Provider configured with limits: {} CU/s, {} retries", limits.compute_units_per_second, limits.retries);
    EthProviderPtr provider = std::move(built.value());
    auto answer = co_await runtime::with_timeout(provider->chain_id(), config.connection_timeout);
    // An empty optional from with_timeout means the chain id did not arrive within
    // connection_timeout.
    if (!answer) {
      log.warn("Failed to connect to RPC at {}: Timed out connecting to RPC at {}", shown, shown);
      continue;
    }
    // The endpoint answered within time but with an error, so it is left out as well.
    if (!answer->ok()) {
      log.warn("Failed to connect to RPC at {}: {}", shown, answer->error().message());
      continue;
    }
    auto breaker = std::make_shared<CircuitBreaker>(config.failure_threshold, config.recovery_timeout,
                                                    config.success_threshold);
    // Its head, so that a log request for blocks it has not seen yet is not sent to
    // it blindly; best effort, the first such request asks again.
    auto head = co_await runtime::with_timeout(provider->block_number(), config.connection_timeout);
    // The head is noted only if block_number answered in time and succeeded. Otherwise it stays 0
    // and checked_logs asks on the first log request.
    providers.push_back(std::make_shared<ManagedProvider>(shown, std::move(breaker), std::move(provider)));
    if (head && head->ok()) providers.back()->note_head(head->value());
    // chain_ids stays index-parallel to providers, which agree_on_chain relies on to match each
    // endpoint with its answer.
    chain_ids.push_back(answer->value());
    log.info("Successfully connected to RPC at {}", shown);
  }
  // Reached when every URL failed to build, timed out or errored.
  if (providers.empty()) co_return ErrorReport("Failed to connect to any of the provided RPC URLs");
  log.info("Successfully connected to {}/{} RPC endpoints", providers.size(), config.rpc_urls.size());

  // Endpoints of another chain would answer with another chain's logs: the chain
  // most endpoints report wins (a tie goes to the earliest endpoint's), the others
  // are left out.
  auto agreed = agree_on_chain(providers, chain_ids);
  // Fails construction when endpoints disagree without a majority. On success the pool may shrink.
  if (!agreed.ok()) co_return std::move(agreed).error();
  providers = std::move(agreed).value();

  auto orchestrator = from_providers(std::move(config), std::move(providers));
  // Goes through the racing and retry path on the final pool. An error here fails construction
  // even though each kept endpoint answered a chain id moments before.
  auto chain_id = co_await orchestrator.get_chain_id();
  if (!chain_id.ok()) co_return std::move(chain_id).error();
  log.info("Connected to chain ID: {}", *chain_id);
  co_return orchestrator;
}

bool RpcOrchestrator::is_permanent(const ErrorReport& error) const {
  // An error with an origin is classified as it is. Only one without an origin is judged by its
  // text, with the URL strings excluded.
  if (error.origin()) return classify_error(error);
  // Messages name endpoints as shown (masked), configured text may appear too.
  std::vector<std::string> urls = config_->rpc_urls;
  for (const auto& url : config_->rpc_urls) urls.push_back(mask_url(url));
  return classify_error_without(error, urls);
}

std::size_t RpcOrchestrator::racing_width() const {
  // For example, providers_to_race 0 gives width 1, and providers_to_race 5 over a pool of 3 gives
  // 3.
  const auto wanted = std::max<std::uint64_t>(config_->providers_to_race, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(shared_->providers.size(), wanted));
}

std::vector<ManagedProviderPtr> RpcOrchestrator::get_healthy_providers(std::size_t count) const {
  const auto& all = shared_->providers;
  std::vector<std::pair<std::uint64_t, ManagedProviderPtr>> healthy;
  for (const auto& p : all) {
    // Each score is read once, so concurrent updates during the sort cannot break its ordering.
    // The > 20 cut matches healthy().
    const auto score = p->health_score.load();
    if (score > 20) healthy.emplace_back(score, p);
  }
  // Stable and descending: equal scores keep configured order, so a fresh pool where all scores
  // are 100 comes out in configured order.
  std::stable_sort(healthy.begin(), healthy.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ManagedProviderPtr> selected;
  for (auto& [score, p] : healthy) {
    if (selected.size() >= count) break;
    selected.push_back(p);
  }
  // Tops up with the remaining providers, unhealthy ones included, in configured order. For
  // example, count 3 where only B is healthy gives B, A, C. The result has min(count, pool size)
  // entries.
  for (const auto& p : all) {
    if (selected.size() >= count) break;
    if (std::find(selected.begin(), selected.end(), p) == selected.end()) selected.push_back(p);
  }
  return selected;
}

Result<std::vector<ManagedProviderPtr>> agree_on_chain(const std::vector<ManagedProviderPtr>& providers,
                                                      const std::vector<std::uint64_t>& chain_ids) {
  std::vector<std::string> names;
  for (const auto& p : providers) names.push_back(p->url);
  // Names are the masked urls. When no chain has a majority, its error is passed up unchanged.
  auto chosen = endpoints::majority_chain(names, chain_ids);
  if (!chosen.ok()) return std::move(chosen).error();
  std::vector<ManagedProviderPtr> kept;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // Precondition: chain_ids has one entry per provider, at the same index.
    if (chain_ids[i] == *chosen) {
      kept.push_back(providers[i]);
    } else {
      log::rpc_orchestrator().warn("{}", endpoints::leaving_out(providers[i]->url, chain_ids[i], *chosen));
    }
  }
  return kept;
}

std::vector<ManagedProviderPtr> RpcOrchestrator::select_racers(std::size_t width) const {
  // The whole pool ordered by health, with unhealthy providers last, so breakers are consulted
  // best-first.
  const auto ordered = get_healthy_providers(shared_->providers.size());
  std::vector<ManagedProviderPtr> selected;
  for (const auto& p : ordered) {
    if (selected.size() >= width) break;
    if (p->circuit_breaker->allow_request()) selected.push_back(p);
  }
  // Every breaker refused, so the plain health order is returned for this width.
  if (selected.empty()) return get_healthy_providers(width);
  return selected;
}

asio::awaitable<Result<std::uint64_t>> RpcOrchestrator::get_chain_id() const {
  // No agreement hook is given, so the first chain id answered wins the race.
  ProviderRequest<std::uint64_t> request = [](const ManagedProviderPtr& p) { return p->provider->chain_id(); };
  co_return co_await single_value<std::uint64_t>("get_chain_id", std::move(request), "Failed to get chain ID from ");
}

asio::awaitable<Result<std::uint64_t>> RpcOrchestrator::get_block_number() const {
  ProviderRequest<std::uint64_t> request = [](const ManagedProviderPtr& p) -> asio::awaitable<Result<std::uint64_t>> {
    auto number = co_await p->provider->block_number();
    // A successful answer also raises the endpoint's known head, sparing a later log request an
    // extra round trip.
    if (number.ok()) p->note_head(number.value());
    co_return number;
  };
  co_return co_await single_value<std::uint64_t>("get_block_number", std::move(request),
                                                 "Failed to get block number from ");
}

asio::awaitable<Result<std::optional<chain::Block>>> RpcOrchestrator::get_block_by_number(std::uint64_t number) const {
  using Value = std::optional<chain::Block>;
  ProviderRequest<Value> request = [number](const ManagedProviderPtr& p) -> asio::awaitable<Result<Value>> {
    auto result = co_await p->provider->block_by_number(number);
    if (result.ok()) {
      log::rpc_orchestrator().debug("✅ get_block_by_number {} from {}", number, p->url);
    } else {
      log::rpc_orchestrator().debug("❌ get_block_by_number {} failed from {}: {}", number, p->url,
                                    result.error().message());
    }
    co_return result;
  };
  // An empty optional (no such block) is held for a second endpoint's answer before it is
  // returned.
  std::function<bool(const Value&)> absent = [](const Value& v) { return !v.has_value(); };
  co_return co_await single_value<Value>("get_block_by_number", std::move(request),
                                         "Failed to get block by number from ", std::move(absent));
}

asio::awaitable<Result<std::optional<chain::Transaction>>> RpcOrchestrator::get_transaction_by_hash(
    chain::Hash32 hash) const {
  using Value = std::optional<chain::Transaction>;
  ProviderRequest<Value> request = [hash](const ManagedProviderPtr& p) { return p->provider->transaction_by_hash(hash); };
  // Treats a missing transaction like a missing block: it waits for another endpoint to confirm.
  std::function<bool(const Value&)> absent = [](const Value& v) { return !v.has_value(); };
  co_return co_await single_value<Value>("get_transaction_by_hash", std::move(request),
                                         "Failed to get transaction by hash from ", std::move(absent));
}

asio::awaitable<Result<chain::Bytes>> RpcOrchestrator::call(chain::Address to, chain::Bytes data) const {
  // Held, not borrowed: a cancelled request may end after the orchestrator is gone.
  const auto metrics = shared_->metrics;
  metrics->record_request("contract_call");
  ActiveRequestGuard active(*metrics);
  // Formatted once and captured, so every retry attempt and racer logs the same checksummed
  // address.
  const std::string to_text = chain::to_checksum(to);
  // to and data are captured by value in the request, which single_value copies into each retry
  // attempt.
  ProviderRequest<chain::Bytes> request = [to, data, to_text](const ManagedProviderPtr& p)
      -> asio::awaitable<Result<chain::Bytes>> {
    auto result = co_await p->provider->call(to, data);
    if (result.ok()) {
      log::rpc_orchestrator().debug("✅ call {} from {}: {} bytes", to_text, p->url, result->size());
    } else {
      log::rpc_orchestrator().debug("❌ call {} failed from {}: {}", to_text, p->url, result.error().message());
    }
    co_return result;
  };
  co_return co_await single_value<chain::Bytes>("contract_call", std::move(request), "Failed to call contract from ");
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::get_logs(chain::LogFilter filter) const {
  // Held, not borrowed: a cancelled shard may end after the orchestrator is gone.
  const auto metrics = shared_->metrics;
  metrics->record_request("get_logs");
  ActiveRequestGuard active(*metrics);

  // Racers are chosen once, and unlike single-value requests there is no retry loop here. A race
  // where every endpoint fails ends the call.
  const auto selected = select_racers(racing_width());
  if (selected.empty()) co_return ErrorReport(ErrorCause::Unavailable, "No providers available for get_logs");
  ProviderRequest<Logs> request = [filter](const ManagedProviderPtr& p) { return checked_logs(p, filter); };
  RaceHooks<Logs> hooks;
  // An empty log list from one endpoint waits for another racer to confirm it.
  hooks.needs_agreement = [](const Logs& logs) { return logs.empty(); };
  hooks.on_success = [](const ManagedProviderPtr& p, const Logs& logs) {
    log::rpc_orchestrator().debug("✅ get_logs: {} logs from {}", logs.size(), p->url);
  };
  hooks.on_failure = [](const ManagedProviderPtr& p, const ErrorReport& e) {
    if (requires_address(e)) {
      log::rpc_orchestrator().debug("⚠️ Provider {} requires address for get_logs", p->url);
    } else {
      log::rpc_orchestrator().debug("❌ get_logs failed from {}: {}", p->url, e.message());
    }
    // requires_address only changes the log line. Every failure becomes the same prefixed error.
    return prefixed("get_logs failed from " + p->url + ": ", e);
  };
  co_return co_await first_success<Logs>(selected, std::move(request), std::move(hooks));
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::get_logs_sharded(chain::LogFilter filter) const {
  // This is the raw setting, not racing_width, so the shard count can exceed the pool size. Each
  // shard runs its own get_logs race.
  const std::uint64_t n = config_->providers_to_race;
  const auto from = filter.from_block;
  const auto to = filter.to_block;
  // A single-block or inverted range, or fewer than 2 parts, goes out as one plain race.
  if (!(from < to && n >= 2)) co_return co_await get_logs(std::move(filter));

  const auto size = shard_size(from, to, n);
  std::vector<chain::LogFilter> shards;
  for (std::uint64_t start = from; start <= to && shards.size() < n;) {
    // Compared as a difference so that start + size - 1 cannot pass to or overflow. For example,
    // 100..199 with n = 3 and size 34 gives 100-133, 134-167 and 168-199.
    const std::uint64_t end = (to - start < size - 1) ? to : start + size - 1;
    shards.push_back(filter.with_range(start, end));
    // Stopping at to also keeps start += size from wrapping near the top of the range.
    if (end == to) break;
    start += size;
  }
  // One failed shard fails the whole: the others are cancelled.
  std::vector<asio::awaitable<Result<Logs>>> requests;
  requests.reserve(shards.size());
  // logs_on takes its own copy of the orchestrator, so a shard cancelled by a failing sibling
  // keeps the shared state alive.
  for (auto& shard : shards) requests.push_back(logs_on(*this, std::move(shard)));
  auto joined = runtime::all_ok(std::move(requests));
  auto parts = co_await std::move(joined);
  if (!parts.ok()) co_return std::move(parts).error();
  Logs all;
  for (auto& logs : parts.value()) {
    all.insert(all.end(), std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
  }
  co_return all;
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::get_logs_provider_assigned_shards(
    chain::LogFilter filter) const {
  auto& log = log::rpc_orchestrator();
  // Unlike get_logs_sharded, this width is bounded by the pool size, so each shard can have its
  // own owner.
  const std::size_t m = racing_width();
  const auto from = filter.from_block;
  const auto to = filter.to_block;
  if (!(from < to && m != 1)) co_return co_await get_logs(std::move(filter));

  const std::uint64_t total = to - from + 1;
  const auto size = shard_size(from, to, m);
  // Since m never exceeds the pool, the top-up yields m owners. Breakers are not checked here: an
  // owner whose breaker is open fails its shard, and that shard is fetched again below.
  const auto selected = get_healthy_providers(m);
  log.info("🚀 Provider-assigned shards: {} shards across {} providers for {} blocks", m, selected.size(), total);
  std::vector<chain::LogFilter> shards;
  std::vector<ManagedProviderPtr> owners;
  for (std::size_t i = 0; i < selected.size() && i < m; ++i) {
    const auto offset = static_cast<std::uint64_t>(i) * size;
    // A short range yields fewer shards than owners. For example, 100..101 with m = 3 gives size 1
    // and shards 100-100 and 101-101, and the third offset of 2 stops the loop.
    if (offset > to - from) break;
    const std::uint64_t start = from + offset;
    const std::uint64_t end = (to - start < size - 1) ? to : start + size - 1;
    log.info("📦 Shard {}: blocks {}-{} assigned to provider {}", i, start, end, selected[i]->url);
    shards.push_back(filter.with_range(start, end));
    owners.push_back(selected[i]);
  }
  runtime::FanOut<Result<Logs>> fan(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // Task indices match shard indices, which is how done->index finds the shard to fetch again.
    fan.start(assigned_logs_on(*this, owners[i], shards[i]));
  }
  Logs all;
  std::vector<std::size_t> failed;
  while (auto done = co_await fan.next()) {
    // A task that produced no value counts as a failed shard rather than an empty one.
    Result<Logs> report = done->value ? std::move(*done->value)
                                      : Result<Logs>(ErrorReport("shard task ended without a result"));
    if (!report.ok()) {
      log.warn("⚠️ Shard failed: {}, continuing with other shards", report.error().message());
      failed.push_back(done->index);
      continue;
    }
    log.debug("📥 Shard completed with {} logs", report.value().size());
    auto& logs = report.value();
    // One endpoint's "nothing there" is not taken on its word while others could
    // say otherwise: the shard is asked again of the pool, where it needs a second.
    if (logs.empty() && selected.size() > 1) {
      failed.push_back(done->index);
      continue;
    }
    all.insert(all.end(), std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
  }
  // A failed shard is fetched again across the whole pool rather than left as a hole:
  // a result with missing blocks would look complete to the caller.
  std::sort(failed.begin(), failed.end());
  for (const auto index : failed) {
    // The retries run one after another, each as a full pool race. The first one that fails ends
    // the call with its error and discards the logs gathered so far.
    auto again = co_await get_logs(shards[index]);
    if (!again.ok()) co_return std::move(again).error();
    auto& logs = again.value();
    all.insert(all.end(), std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
  }
  log.info("✅ Provider-assigned shards completed: {} total logs", all.size());
  co_return all;
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::logs_on(RpcOrchestrator self,
                                                                          chain::LogFilter filter) {
  // The copy lives in this coroutine's frame for as long as the shard runs.
  co_return co_await self.get_logs(std::move(filter));
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::assigned_logs_on(RpcOrchestrator self,
                                                                                   ManagedProviderPtr provider,
                                                                                   chain::LogFilter filter) {
  // Same as logs_on, with a fixed owner: the shard goes only through that provider's breaker and
  // is not raced.
  co_return co_await self.execute_with_circuit_breaker(std::move(provider), "get_logs_assigned", std::move(filter));
}

asio::awaitable<Result<std::vector<chain::Log>>> RpcOrchestrator::execute_with_circuit_breaker(
    ManagedProviderPtr provider, std::string operation, chain::LogFilter filter) const {
  // The request is refused without being sent or scored, and the caller fetches the shard again.
  if (!provider->circuit_breaker->allow_request()) {
    co_return ErrorReport(ErrorCause::Unavailable,
                          "Circuit breaker is open for " + provider->url + " (" + operation + ")");
  }
  ProviderRequest<Logs> on_provider = [filter](const ManagedProviderPtr& p) { return checked_logs(p, filter); };
  // The request is scored and put under the request deadline, but it is not retried.
  auto result = co_await scored_request<Logs>(provider, std::move(on_provider), config_->request_timeout);
  if (result.ok()) co_return result;
  // The error names the operation and the endpoint, e.g. "Failed to get_logs_assigned from <url>:
  // …".
  co_return prefixed("Failed to " + operation + " from " + provider->url + ": ", result.error());
}

}  // namespace quorvane::rpc
