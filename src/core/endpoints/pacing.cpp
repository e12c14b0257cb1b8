#include "endpoints/pacing.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <string>

#include "chain/address.hpp"

namespace quorvane::endpoints {

std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty() || value.size() > 32) return std::nullopt;
  double seconds = 0;
  double scale = 0;  // 0 before the point, then 0.1, 0.01, ...
  for (const char c : value) {
    if (c == '.' && scale == 0) {
      scale = 0.1;
    } else if (c >= '0' && c <= '9') {
      if (scale == 0) {
        seconds = seconds * 10 + (c - '0');
      } else {
        seconds += (c - '0') * scale;
        scale /= 10;
      }
    } else {
      return std::nullopt;
    }
  }
  // A day at most: a hostile header must not park the run for ever.
  seconds = std::min(seconds, 86400.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

OverloadSign classify_overload(const ErrorReport& error) {
  OverloadSign sign;
  const auto& origin = error.origin();
  if (!origin) return sign;
  switch (origin->cause) {
    case ErrorCause::Timeout:
      sign.overloaded = true;
      break;
    case ErrorCause::HttpStatus:
      if (origin->code == 429 || origin->code == 503) {
        sign.overloaded = true;
        // The transport leaves the Retry-After header in the detail.
        if (!origin->detail.empty()) sign.retry_after = parse_retry_after(origin->detail);
      }
      break;
    case ErrorCause::JsonRpc: {
      // -32005 is also "too many results"; only its rate wording is a load sign.
      const std::string m = chain::ascii_lower(std::string_view(origin->detail).substr(0, 256));
      if (origin->code == 429 || m.find("rate limit") != std::string::npos || m.find("too many requests") != std::string::npos ||
          (m.find("exceeded") != std::string::npos && m.find("capacity") != std::string::npos) ||
          m.find("throughput") != std::string::npos || m.find("requests per second") != std::string::npos) {
        sign.overloaded = true;
      }
      break;
    }
    default:
      break;
  }
  return sign;
}

PacingState::PacingState(PacingOptions options) : options_(options), limit_(std::clamp(options.initial, options.min, options.max)) {}

void PacingState::on_clean() {
  streak_ = 0;
  // Until the endpoint first pushes back, one more slot per clean answer (the
  // limit doubles every round of answers); after that, one per limit's worth.
  const double step = overloads_ == 0 ? 1.0 : 1.0 / std::max(limit_, 1.0);
  limit_ = std::min(options_.max, limit_ + step);
}

void PacingState::on_overload(Clock::time_point now, std::optional<std::chrono::nanoseconds> retry_after) {
  ++overloads_;
  // Requests already in flight when the first refusal came back report theirs
  // too; one episode halves the limit once.
  const bool new_episode = now >= resume_at_;
  if (new_episode) limit_ = std::max(options_.min, std::floor(limit_ / 2));
  std::chrono::nanoseconds wait;
  if (retry_after) {
    wait = std::min(*retry_after, options_.max_backoff);
  } else {
    const auto factor = std::uint64_t{1} << std::min<std::uint32_t>(streak_, 7);
    wait = std::min<std::chrono::nanoseconds>(options_.default_backoff * factor, options_.max_backoff);
  }
  ++streak_;
  resume_at_ = std::max(resume_at_, now + std::chrono::duration_cast<Clock::duration>(wait));
}

std::shared_ptr<Pacer> Pacer::create(PacingOptions options) { return std::shared_ptr<Pacer>(new Pacer(options)); }

void Pacer::Slot::done(Outcome outcome, std::optional<std::chrono::nanoseconds> retry_after) {
  if (!owner_) return;
  auto owner = std::move(owner_);
  owner_.reset();
  owner->release(outcome, retry_after);
}

void Pacer::finish(Slot& slot, const ErrorReport* error, std::chrono::nanoseconds slow_answer) {
  if (error == nullptr) {
    slot.done(slot.elapsed() > slow_answer ? Outcome::Slow : Outcome::Clean);
    return;
  }
  const auto sign = classify_overload(*error);
  slot.done(sign.overloaded ? Outcome::Overloaded : Outcome::Failed, sign.retry_after);
}

void Pacer::release(Outcome outcome, std::optional<std::chrono::nanoseconds> retry_after) {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
  if (outcome == Outcome::Clean) state_.on_clean();
  if (outcome == Outcome::Overloaded) state_.on_overload(Clock::now(), retry_after);
}

asio::awaitable<Pacer::Slot> Pacer::acquire() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Short waits on a timer rather than a queue of waiters: slots free up by the
  // hundred per second, and a waiter that misses one finds the next.
  auto wait = std::chrono::microseconds(200);
  for (;;) {
    Clock::time_point resume;
    {
      std::lock_guard lock(mutex_);
      resume = state_.resume_at();
      const auto now = Clock::now();
      if (now >= resume && static_cast<double>(in_flight_) < std::floor(state_.limit())) {
        ++in_flight_;
        break;
      }
      if (now >= resume) resume = now + wait;
    }
    timer.expires_at(resume);
    co_await timer.async_wait(asio::use_awaitable);
    wait = std::min<std::chrono::microseconds>(wait * 2, std::chrono::milliseconds(5));
  }
  co_return Slot(shared_from_this());
}

void Pacer::overloaded(std::optional<std::chrono::nanoseconds> retry_after) {
  std::lock_guard lock(mutex_);
  state_.on_overload(Clock::now(), retry_after);
}

double Pacer::limit() const {
  std::lock_guard lock(mutex_);
  return state_.limit();
}

std::uint64_t Pacer::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

double Pacer::load() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(in_flight_) / std::max(1.0, std::floor(state_.limit()));
}

}  // namespace quorvane::endpoints
