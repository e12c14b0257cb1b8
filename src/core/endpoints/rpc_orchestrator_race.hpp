#pragma once
// Template part of RpcOrchestrator: one request on one endpoint (deadline and
// score), and the first success of several endpoints (losers cancelled).
#include "endpoints/answer_checks.hpp"
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "logging.hpp"
#include "runtime/fan_out.hpp"
#include "endpoints/rpc_retry_service.hpp"
#include "runtime/timeout.hpp"

namespace quorvane::rpc {

// One request on one endpoint under the request deadline, scored by its outcome.
// A cancelled request (its race was decided elsewhere) is not the endpoint's fault
// and leaves its score and breaker alone.
template <typename T>
asio::awaitable<Result<T>> scored_request(ManagedProviderPtr provider,
                                          typename RpcOrchestrator::template ProviderRequest<T> request,
                                          Duration deadline) {
  std::optional<Result<T>> outcome;
  try {
    auto op = request(provider);
    auto in_time = co_await runtime::with_timeout(std::move(op), deadline);
    outcome = in_time ? std::move(*in_time) : Result<T>(request_timeout_error(deadline));
  } catch (const std::exception& e) {
    outcome = Result<T>(ErrorReport(ErrorCause::Transport, std::string("task failed: ") + e.what()));
  }
  // However the request ended, if its caller cancelled it the outcome says nothing
  // about the endpoint.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const auto cancel = state.cancelled();
  if (cancel != asio::cancellation_type::none || (!outcome->ok() && outcome->error().is(ErrorCause::Cancelled))) {
    co_return ErrorReport(ErrorCause::Cancelled, "request to " + provider->url + " cancelled");
  }
  if (outcome->ok()) {
    provider->record_success();
  } else {
    provider->record_failure();
  }
  co_return std::move(*outcome);
}

template <typename T>
asio::awaitable<Result<T>> RpcOrchestrator::first_success(std::vector<ManagedProviderPtr> providers,
                                                          ProviderRequest<T> request, RaceHooks<T> hooks) const {
  runtime::FanOut<Result<T>> fan(co_await asio::this_coro::executor);
  for (const auto& provider : providers) fan.start(scored_request<T>(provider, request, config_->request_timeout));
  std::optional<ErrorReport> last_error;
  // An answer that needs a second opinion, and who gave it.
  std::optional<std::pair<ManagedProviderPtr, Result<T>>> held;
  std::size_t pending = providers.size();
  while (auto done = co_await fan.next()) {
    --pending;
    const auto& provider = providers[done->index];
    Result<T> result = done->value ? std::move(*done->value)
                                   : Result<T>(ErrorReport("race task ended without a result"));
    if (!result.ok()) {
      last_error = hooks.on_failure ? hooks.on_failure(provider, result.error()) : result.error();
      continue;
    }
    const bool doubtful = hooks.needs_agreement && hooks.needs_agreement(result.value());
    if (doubtful && !held && providers.size() > 1) {
      held.emplace(provider, std::move(result));
      if (pending > 0) continue;
      break;
    }
    // A second "nothing there" confirms the first; a real value wins over it.
    if (hooks.on_success) hooks.on_success(provider, result.value());
    co_return result;  // leaving `fan` cancels the others
  }
  if (held) {
    auto error = endpoints::unconfirmed_nothing(held->first->url);
    if (last_error) error = last_error->wrap(error.message() + " (" + last_error->message() + ")");
    co_return hooks.on_failure ? hooks.on_failure(held->first, error) : error;
  }
  if (!last_error) co_return ErrorReport(ErrorCause::Unavailable, "no provider to ask");
  co_return std::move(*last_error);
}

template <typename T>
asio::awaitable<Result<T>> RpcOrchestrator::race_request(std::string operation, ProviderRequest<T> request,
                                                         ErrorWrapper wrap_error,
                                                         std::function<bool(const T&)> needs_agreement) const {
  const auto selected = select_racers(racing_width());
  if (selected.empty()) {
    co_return ErrorReport(ErrorCause::Unavailable, "No healthy providers available for racing");
  }
  log::rpc_orchestrator().info("🏁 Racing {} across {} providers simultaneously", operation, selected.size());
  const auto start = std::chrono::steady_clock::now();
  RaceHooks<T> hooks;
  hooks.on_failure = wrap_error;
  hooks.needs_agreement = std::move(needs_agreement);
  auto race = first_success<T>(selected, std::move(request), std::move(hooks));
  auto result = co_await std::move(race);
  const auto elapsed = logging::format_duration(std::chrono::steady_clock::now() - start);
  if (result.ok()) {
    log::rpc_orchestrator().info("✅ Racing {} won in {}", operation, elapsed);
    co_return result;
  }
  const std::string last = result.error().message();
  log::rpc_orchestrator().warn("❌ All providers failed for {} after {}: {}", operation, elapsed, last);
  co_return result.error().wrap("All racing providers failed for " + operation + ": " + last);
}

template <typename T>
asio::awaitable<Result<T>> RpcOrchestrator::single_value(std::string operation, ProviderRequest<T> request,
                                                         std::string failure_prefix,
                                                         std::function<bool(const T&)> needs_agreement) const {
  auto self = *this;
  // Built in a statement of its own: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto op = execute_with_retry(
      RpcRetryPolicy::orchestrator(),
      [self, operation, request, failure_prefix, needs_agreement]() {
        return self.race_request<T>(
            operation, request,
            [failure_prefix](const ManagedProviderPtr& p, const ErrorReport& e) {
              return e.wrap(failure_prefix + p->url + ": " + e.message());
            },
            needs_agreement);
      },
      [self](const ErrorReport& e) { return self.is_permanent(e); });
  co_return co_await std::move(op);
}

}  // namespace quorvane::rpc
