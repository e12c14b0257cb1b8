#pragma once
// Working through a plan's ranges several at once and handing each result on,
// either as it finishes or in range order. Memory stays bounded: at most `window`
// ranges are started and not yet handed on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "runs/range_plan.hpp"
#include "runtime/fan_out.hpp"

namespace quorvane::runs {

namespace asio = boost::asio;

enum class Delivery {
  AsFinished,  // each range's result as soon as it is ready
  InOrder,     // ascending ranges: a later one waits for those before it
};

struct RunnerOptions {
  std::uint64_t window = 1;  // ranges started and not yet handed on, at most
  Delivery delivery = Delivery::InOrder;
};

template <typename T>
struct RangeResult {
  Range range;
  std::optional<T> value;
  std::exception_ptr error;  // set when the work threw instead
};

// Hears, after each step, the first block of the lowest range not yet handed on
// (nothing when every range so far was): no result for a block below it can come.
struct IgnorePending {
  void operator()(std::optional<std::uint64_t>) const {}
};

// Runs `work(range)` (an awaitable of T) for the plan's ranges and hands every
// result to `deliver(RangeResult<T>)` (an awaitable of bool). Ends when the plan
// is done and every result handed on, or as soon as `deliver` answers false (its
// reader left): the ranges still running are then cancelled.
template <typename T, typename Work, typename Deliver, typename Pending = IgnorePending>
asio::awaitable<void> run_ranges(RangePlan& plan, RunnerOptions options, Work work, Deliver deliver,
                                 Pending pending = {}) {
  runtime::FanOut<T> running(co_await asio::this_coro::executor);
  const std::uint64_t window = options.window > 0 ? options.window : 1;
  std::map<std::size_t, Range> started;               // by the fan-out's index
  std::map<std::uint64_t, std::uint64_t> undelivered;  // seq -> first block
  std::map<std::uint64_t, RangeResult<T>> waiting;     // finished early, by seq (in order only)
  // The range to hand on next (in order only): a plan worked through in several
  // runs goes on numbering its ranges.
  std::optional<std::uint64_t> next_seq;

  auto fill = [&] {
    while (undelivered.size() < window && plan.more()) {
      const Range range = plan.next();
      if (!next_seq) next_seq = range.seq;
      undelivered.emplace(range.seq, range.first);
      started.emplace(running.start(work(range)), range);
    }
    pending(undelivered.empty() ? std::nullopt : std::optional<std::uint64_t>(undelivered.begin()->second));
  };

  fill();
  while (auto done = co_await running.next()) {
    const auto at = started.find(done->index);
    RangeResult<T> result{at->second, std::move(done->value), done->error};
    started.erase(at);
    bool go_on = true;
    if (options.delivery == Delivery::AsFinished) {
      undelivered.erase(result.range.seq);
      auto handing = deliver(std::move(result));
      go_on = co_await std::move(handing);
    } else {
      waiting.emplace(result.range.seq, std::move(result));
      for (auto ready = waiting.find(*next_seq); go_on && ready != waiting.end(); ready = waiting.find(*next_seq)) {
        RangeResult<T> next = std::move(ready->second);
        waiting.erase(ready);
        undelivered.erase(*next_seq);
        ++*next_seq;
        auto handing = deliver(std::move(next));
        go_on = co_await std::move(handing);
      }
    }
    if (!go_on) {
      running.cancel_rest();
      co_return;
    }
    fill();
  }
}

}  // namespace quorvane::runs
