/*
 * A three-state breaker: failures in Closed count toward opening, Open refuses requests until
 * recovery_timeout has passed, allow_request then moves it to HalfOpen, where enough successes
 * close it and any failure reopens it. State and open time sit under the mutex; the counters are
 * atomics so their getters read without locking.
 */
#include "endpoints/circuit_breaker.hpp"

#include "logging.hpp"

namespace quorvane::rpc {

CircuitBreaker::CircuitBreaker(std::uint64_t failure_threshold, Duration recovery_timeout,
                               std::uint64_t success_threshold, Clock clock)
    : failure_threshold_(failure_threshold),
      success_threshold_(success_threshold),
      recovery_timeout_(recovery_timeout),
      clock_(std::move(clock)) {}

CircuitStateKind CircuitBreaker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void CircuitBreaker::record_success() {
  std::unique_lock lock(mutex_);
  switch (state_) {
    case CircuitStateKind::Closed:
      // Any success in Closed resets the failure count, so only consecutive failures reach the
      // threshold.
      failure_count_.store(0);
      break;
    case CircuitStateKind::HalfOpen:
      // fetch_add returns the old count, hence the + 1: with success_threshold 3, the third
      // success closes the breaker.
      if (success_count_.fetch_add(1) + 1 >= success_threshold_) {
        state_ = CircuitStateKind::Closed;
        failure_count_.store(0);
        success_count_.store(0);
        lock.unlock();
        log::circuit_breaker().info("Circuit breaker transitioned to CLOSED state");
      }
      break;
    case CircuitStateKind::Open:
      break;
  }
}

void CircuitBreaker::record_failure() {
  std::unique_lock lock(mutex_);
  switch (state_) {
    case CircuitStateKind::Closed:
      if (failure_count_.fetch_add(1) + 1 >= failure_threshold_) {
        // transition_to_open takes the mutex itself, so this lock must be released first or the
        // thread would block on its own non-recursive mutex.
        lock.unlock();
        transition_to_open();
      }
      break;
    case CircuitStateKind::HalfOpen:
      // One failure while half-open reopens the breaker and restarts the recovery wait.
      lock.unlock();
      transition_to_open();
      break;
    case CircuitStateKind::Open:
      break;
  }
}

void CircuitBreaker::transition_to_open() {
  {
    std::lock_guard lock(mutex_);
    state_ = CircuitStateKind::Open;
    // The recovery wait that allow_request measures starts here.
    opened_at_ = now();
    failure_count_.store(0);
    success_count_.store(0);
  }
  log::circuit_breaker().warn("Circuit breaker transitioned to OPEN state");
}

bool CircuitBreaker::allow_request() {
  std::unique_lock lock(mutex_);
  if (state_ != CircuitStateKind::Open) return true;
  // Example: opened at t with a 30 s timeout, a request at t+10 s is refused and one at t+30 s
  // turns the breaker half-open.
  if (now() - opened_at_ < recovery_timeout_) return false;
  state_ = CircuitStateKind::HalfOpen;
  success_count_.store(0);
  lock.unlock();
  log::circuit_breaker().info("Circuit breaker transitioned to HALF-OPEN state");
  return true;
}

}  // namespace quorvane::rpc
