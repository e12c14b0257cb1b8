#pragma once
// Adaptive pacing of one endpoint: how many requests may be in flight at once.
// The limit grows while answers come back fast and clean and halves on a sign of
// overload (HTTP 429, a rate-limit error, a time-out); a Retry-After holds every
// new request back until it has passed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace quorvane::endpoints {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct PacingOptions {
  double initial = 4;
  double min = 1;
  double max = 64;
  // An answer slower than this is not "fast": the limit stops growing.
  std::chrono::nanoseconds slow_answer = std::chrono::seconds(2);
  // Back-off when an overload sign carries no Retry-After.
  std::chrono::nanoseconds default_backoff = std::chrono::milliseconds(250);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
};

enum class Outcome : std::uint8_t { Clean, Slow, Overloaded, Failed };

// What an error says about the endpoint's load, and how long it asked us to wait.
struct OverloadSign {
  bool overloaded = false;
  std::optional<std::chrono::nanoseconds> retry_after;
};
OverloadSign classify_overload(const ErrorReport& error);
// A Retry-After header value: delta seconds (fractions accepted); an HTTP date is
// not read (nothing).
std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value);

// The limit's arithmetic, apart from waiting, so it is tested without a clock.
class PacingState {
 public:
  explicit PacingState(PacingOptions options = {});

  double limit() const { return limit_; }
  // Growth: fast until the first overload, then one more slot per limit's
  // worth of clean answers.
  void on_clean();
  // Halves the limit (at most once per pause) and pauses new requests until
  // now + wait (the given Retry-After, or a growing default).
  void on_overload(Clock::time_point now, std::optional<std::chrono::nanoseconds> retry_after);
  Clock::time_point resume_at() const { return resume_at_; }
  std::uint32_t overloads() const { return overloads_; }

 private:
  PacingOptions options_;
  double limit_;
  Clock::time_point resume_at_{};
  std::uint32_t streak_ = 0;  // overloads since the last clean answer
  std::uint32_t overloads_ = 0;
};

// The gate an endpoint's requests pass: waits for a free slot under the current
// limit and for any pause to pass. Safe from any thread.
class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  static std::shared_ptr<Pacer> create(PacingOptions options = {});

  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<Pacer> owner) : owner_(std::move(owner)), start_(Clock::now()) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot() { done(Outcome::Failed); }
    // Reports how the request went and frees the slot (only the first call counts).
    void done(Outcome outcome, std::optional<std::chrono::nanoseconds> retry_after = std::nullopt);
    Clock::duration elapsed() const { return Clock::now() - start_; }

   private:
    std::shared_ptr<Pacer> owner_;
    Clock::time_point start_{};
  };

  asio::awaitable<Slot> acquire();
  // Reports an error answer on a slot: overload signs slow the endpoint down.
  static void finish(Slot& slot, const ErrorReport* error, std::chrono::nanoseconds slow_answer);

  // An overload sign that came inside an answer (a rate-limit error object in
  // a batch) rather than as the answer's failure.
  void overloaded(std::optional<std::chrono::nanoseconds> retry_after);

  double limit() const;
  std::uint64_t in_flight() const;
  // in_flight / limit: the lower, the more room this endpoint has.
  double load() const;
  const PacingOptions& options() const { return options_; }

 private:
  explicit Pacer(PacingOptions options) : options_(options), state_(options) {}
  void release(Outcome outcome, std::optional<std::chrono::nanoseconds> retry_after);

  PacingOptions options_;
  mutable std::mutex mutex_;
  PacingState state_;
  std::uint64_t in_flight_ = 0;
};

}  // namespace quorvane::endpoints
