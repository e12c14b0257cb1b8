#pragma once
// Repeating failed requests: which errors are worth another try, and the loop with
// doubling pauses that does it.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "endpoints/endpoint_settings.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "runtime/timeout.hpp"

namespace quorvane::rpc {

namespace asio = boost::asio;

// True when the error is permanent (not worth repeating). An error whose origin is
// known is decided on it: timeouts, transport failures, 408/425/429/5xx answers,
// undecodable answers and refusals are transient; reverts, cancellations and
// other 4xx answers are permanent; a JSON-RPC error object by the endpoint's own
// message. Text from elsewhere (no origin) is read by substrings of its top-level
// message, transient words first.
bool classify_origin(const ErrorOrigin& origin);
bool classify_error(const ErrorReport& error);
bool classify_error(std::string_view message);
// The same, with the endpoint URLs taken out of the text first: a port number such
// as 5030 would otherwise make a revert look like an HTTP 503 and keep it retrying
// for minutes.
bool classify_error_without(const ErrorReport& error, const std::vector<std::string>& urls);

// An endpoint's refusal of log queries without a contract address (-32701): fixed
// for that endpoint, so not worth repeating.
bool requires_address(const ErrorReport& error);

struct RpcRetryPolicy {
  std::uint64_t max_retries = 3;
  Duration base_delay = std::chrono::milliseconds(500);

  static RpcRetryPolicy orchestrator() { return {3, std::chrono::milliseconds(500)}; }
  static RpcRetryPolicy token_calls() { return {20, std::chrono::milliseconds(50)}; }
};

inline constexpr Duration kMaxRetryDelay = std::chrono::seconds(30);

template <typename>
struct is_result_awaitable : std::false_type {};
template <typename T>
struct is_result_awaitable<asio::awaitable<Result<T>>> : std::true_type {
  using value_type = T;
};

// Runs `attempt()` (a fresh attempt each call) until it succeeds, fails permanently
// or runs out of repetitions; the caller sees the last error unchanged.
// `is_permanent` decides which errors end the loop at once.
template <typename Attempt, typename Classifier>
auto execute_with_retry(RpcRetryPolicy policy, Attempt attempt, Classifier is_permanent) -> decltype(attempt()) {
  using Traits = is_result_awaitable<decltype(attempt())>;
  static_assert(Traits::value, "an attempt yields awaitable<Result<T>>");
  Duration delay = policy.base_delay;
  for (std::uint64_t n = 0;; ++n) {
    auto outcome = co_await attempt();
    if (outcome.ok()) co_return outcome;
    const auto& error = outcome.error();
    if (is_permanent(error)) {
      log::rpc_retry_service().debug("Permanent error, not retrying: {}", error.message());
      co_return outcome;
    }
    if (n >= policy.max_retries) {
      log::rpc_retry_service().warn("Max retries ({}) exceeded for transient error: {}", policy.max_retries,
                                    error.message());
      co_return outcome;
    }
    log::rpc_retry_service().debug("Transient error, retrying in {} (attempt {}/{}): {}", logging::format_duration(delay),
                                   n + 1, policy.max_retries, error.message());
    co_await runtime::sleep_for(delay);
    delay = std::min<Duration>(delay * 2, kMaxRetryDelay);
  }
}

template <typename Attempt>
auto execute_with_retry(RpcRetryPolicy policy, Attempt attempt) -> decltype(attempt()) {
  return execute_with_retry(policy, std::move(attempt), [](const ErrorReport& e) { return classify_error(e); });
}

}  // namespace quorvane::rpc
