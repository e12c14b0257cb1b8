/*
 * Races one request across the healthiest providers. race_request spawns one detached race_task
 * per selected provider; each task posts one result into a shared channel. It returns the first
 * success it reads or, when every report is a failure, the last failure. Scoring happens inside
 * each task, so losers that finish after the winner still move their provider's score.
 */
#pragma once
// Template part of RpcOrchestrator: racing one request across providers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "logging.hpp"
#include "runtime/timeout.hpp"

namespace quorvane::rpc {

namespace detail {

// Carries no index: the race needs only the first success, and each failure already names its
// provider through wrap_error.
template <typename T>
using RaceChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Result<T>>)>;

// One raced provider: runs the request under the request deadline, scores the
// provider and reports. Detached: it finishes even after the race was decided.
template <typename T>
asio::awaitable<void> race_task(ManagedProviderPtr provider, typename RpcOrchestrator::template ProviderRequest<T> request,
                                RpcOrchestrator::ErrorWrapper wrap_error, Duration deadline,
                                std::shared_ptr<RaceChannel<T>> channel) {
  // Set on every path below, so the reader never receives a null report from this task.
  std::shared_ptr<Result<T>> report;
  try {
    auto outcome = co_await runtime::with_timeout(request(provider), deadline);
    // An empty outcome means the deadline passed first; it is reported and scored as a timeout
    // failure.
    Result<T> result = outcome ? std::move(*outcome) : Result<T>(request_timeout_error(deadline));
    if (result.ok()) {
      provider->record_success();
      report = std::make_shared<Result<T>>(std::move(result));
    } else {
      provider->record_failure();
      report = std::make_shared<Result<T>>(wrap_error(provider, result.error()));
    }
  } catch (const std::exception& e) {
    provider->record_failure();
    // A thrown exception is scored as a failure and reported through the same wrapper, prefixed
    // "task failed: ".
    report = std::make_shared<Result<T>>(wrap_error(provider, ErrorReport(std::string("task failed: ") + e.what())));
  }
  channel->try_send(boost::system::error_code{}, std::move(report));
}

}  // namespace detail

template <typename T>
asio::awaitable<Result<T>> RpcOrchestrator::race_request(std::string operation, ProviderRequest<T> request,
                                                         ErrorWrapper wrap_error) const {
  // Racers come from get_healthy_providers, and neither this selection nor race_task checks a
  // circuit breaker.
  const auto selected = get_healthy_providers(racing_width());
  if (selected.empty()) co_return ErrorReport("No healthy providers available for racing");
  log::rpc_orchestrator().info("🏁 Racing {} across {} providers simultaneously", operation, selected.size());
  const auto start = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;
  // Room for every report, so late losers never wait for a reader that has left.
  auto channel = std::make_shared<detail::RaceChannel<T>>(executor, selected.size());
  for (const auto& provider : selected) {
    asio::co_spawn(executor, detail::race_task<T>(provider, request, wrap_error, config_->request_timeout, channel),
                   asio::detached);
  }
  std::optional<ErrorReport> last_error;
  // At most one read per racer. A success returns at once, leaving the other tasks to post into
  // the channel they keep alive.
  for (std::size_t i = 0; i < selected.size(); ++i) {
    auto report = co_await channel->async_receive(asio::use_awaitable);
    if (report->ok()) {
      log::rpc_orchestrator().info("✅ Racing {} won in {}", operation,
                                   logging::format_duration(std::chrono::steady_clock::now() - start));
      co_return std::move(*report);
    }
    last_error = report->error();
  }
  const std::string last = last_error ? last_error->message() : std::string("no provider answered");
  log::rpc_orchestrator().warn("❌ All providers failed for {} after {}: {}", operation,
                               logging::format_duration(std::chrono::steady_clock::now() - start), last);
  // The last failure already names its provider through wrap_error, and the final text puts the
  // operation in front, e.g. "All racing providers failed for get_chain_id: Failed to get chain ID
  // from {url}: ...".
  ErrorReport base = last_error ? *last_error : ErrorReport(last);
  co_return base.wrap("All racing providers failed for " + operation + ": " + last);
}

}  // namespace quorvane::rpc
