#pragma once
// Per-endpoint circuit breaker: counts consecutive failures and successes and moves
// between closed, open and half-open. Shared by every task working on the endpoint.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "endpoints/endpoint_settings.hpp"

namespace quorvane::rpc {

enum class CircuitStateKind { Closed, Open, HalfOpen };

class CircuitBreaker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  CircuitBreaker(std::uint64_t failure_threshold, Duration recovery_timeout, std::uint64_t success_threshold,
                 Clock clock = {});

  void record_success();
  void record_failure();
  void transition_to_open();
  // Whether a request may go out now; an open breaker past its recovery time turns
  // half-open here and lets the request through.
  bool allow_request();

  CircuitStateKind state() const;
  std::uint64_t failure_count() const { return failure_count_.load(); }
  std::uint64_t success_count() const { return success_count_.load(); }

 private:
  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  const std::uint64_t failure_threshold_;
  const std::uint64_t success_threshold_;
  const Duration recovery_timeout_;
  Clock clock_;
  // Held only for reads and transitions, never across a request.
  mutable std::mutex mutex_;
  CircuitStateKind state_ = CircuitStateKind::Closed;
  TimePoint opened_at_{};
  std::atomic<std::uint64_t> failure_count_{0};
  std::atomic<std::uint64_t> success_count_{0};
};

}  // namespace quorvane::rpc
