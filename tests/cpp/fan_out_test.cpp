/*
 * Checks the fan-out primitives with coroutines that sleep for a given time and then answer.
 * FanOut must hand results back in completion order with their start index, turn a thrown
 * exception into an error result, and cancel whatever is still running once it is dropped.
 * join_all and all_ok must return results in the order given, and all_ok must stop at the first
 * error. The probes count finishes and cancellations through a shared_ptr because cancelled
 * operations can settle after run has returned, which is also why the cancellation checks poll
 * with wait_until.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>

#include "runtime/fan_out.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

using namespace quorvane;
using namespace quorvane::runtime;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

template <typename T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(get().strand(), std::move(op), asio::use_future).get();
}

// An operation that answers `value` after `delay` and notes whether it was
// cancelled on the way.
struct Probe {
  // Atomic because the test thread reads these counters while coroutines may still be updating
  // them.
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
};

// A cancelled sleep is counted and rethrown, so the cancellation still reaches the fan-out.
// finished is counted only when the sleep ran its full length.
asio::awaitable<int> after(std::chrono::milliseconds delay, int value, std::shared_ptr<Probe> probe) {
  try {
    co_await sleep_for(delay);
  } catch (const boost::system::system_error&) {
    ++probe->cancelled;
    throw;
  }
  ++probe->finished;
  co_return value;
}

// Same as after, but answers a Result, so all_ok can be handed errors as values instead of
// exceptions.
asio::awaitable<Result<int>> result_after(std::chrono::milliseconds delay, Result<int> value,
                                          std::shared_ptr<Probe> probe) {
  try {
    co_await sleep_for(delay);
  } catch (const boost::system::system_error&) {
    ++probe->cancelled;
    throw;
  }
  ++probe->finished;
  co_return value;
}

void wait_until(const std::function<bool()>& pred) {
  // Polls at most 400 times at 5 ms, about 2 s, and returns without failing; the expectation that
  // follows reports any timeout.
  for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(FanOut, ResultsComeInCompletionOrderWithTheirIndex) {
  auto probe = std::make_shared<Probe>();
  // Start indexes are 0, 1 and 2 with delays of 60, 0 and 30 ms, so completion order is index 1
  // (value 2), then index 2 (value 3), then index 0 (value 1).
  auto order = run([probe]() -> asio::awaitable<std::vector<std::pair<std::size_t, int>>> {
    FanOut<int> fan(co_await asio::this_coro::executor);
    fan.start(after(60ms, 1, probe));
    fan.start(after(0ms, 2, probe));
    fan.start(after(30ms, 3, probe));
    std::vector<std::pair<std::size_t, int>> seen;
    while (auto done = co_await fan.next()) seen.emplace_back(done->index, *done->value);
    co_return seen;
  }());
  EXPECT_EQ(order, (std::vector<std::pair<std::size_t, int>>{{1, 2}, {2, 3}, {0, 1}}));
  // Every operation was taken, so none may have been cancelled.
  EXPECT_EQ(probe->cancelled.load(), 0);
}

// Leaving the fan-out (or cancel_rest) cancels what still runs: nothing is left
// working for a reader that has gone.
TEST(FanOut, WhatIsNotTakenIsCancelled) {
  auto probe = std::make_shared<Probe>();
  const auto start = std::chrono::steady_clock::now();
  const int first = run([probe]() -> asio::awaitable<int> {
    FanOut<int> fan(co_await asio::this_coro::executor);
    fan.start(after(5s, 1, probe));
    fan.start(after(1ms, 2, probe));
    fan.start(after(5s, 3, probe));
    // Only the 1 ms operation is taken. Leaving the coroutine drops fan while the two 5 s
    // operations are still sleeping.
    auto done = co_await fan.next();
    co_return *done->value;
  }());
  EXPECT_EQ(first, 2);
  wait_until([&] { return probe->cancelled.load() == 2; });
  EXPECT_EQ(probe->cancelled.load(), 2);
  // Finishing well under 5 s shows those two were cancelled rather than awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(FanOut, AnOperationThatThrowsReportsItsException) {
  auto thrown = run([]() -> asio::awaitable<bool> {
    FanOut<int> fan(co_await asio::this_coro::executor);
    fan.start([]() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    auto done = co_await fan.next();
    // The exception arrives as a result with no value and a non-null error. A further next() is
    // empty because nothing is left.
    co_return done && !done->value && done->error != nullptr && !(co_await fan.next());
  }());
  EXPECT_TRUE(thrown);
}

TEST(FanOut, JoinAllKeepsTheGivenOrder) {
  auto probe = std::make_shared<Probe>();
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(after(40ms, 10, probe));
  ops.push_back(after(0ms, 20, probe));
  ops.push_back(after(20ms, 30, probe));
  // Completion order is 20, 30, 10, yet the results keep the vector's order. An empty vector gives
  // an empty result rather than hanging.
  EXPECT_EQ(run(join_all(std::move(ops))), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(run(join_all(std::vector<asio::awaitable<int>>{})), std::vector<int>{});
}

TEST(FanOut, AllOkFailsAtTheFirstErrorAndCancelsTheRest) {
  auto probe = std::make_shared<Probe>();
  std::vector<asio::awaitable<Result<int>>> ops;
  ops.push_back(result_after(5s, 1, probe));
  ops.push_back(result_after(10ms, Result<int>(ErrorReport("shard 2 failed")), probe));
  ops.push_back(result_after(0ms, 3, probe));
  const auto start = std::chrono::steady_clock::now();
  // The 0 ms operation finishes first and the 10 ms error then ends all_ok. Only the 5 s operation
  // is still running at that point, hence exactly one cancellation.
  auto outcome = run(all_ok(std::move(ops)));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "shard 2 failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  wait_until([&] { return probe->cancelled.load() == 1; });
  EXPECT_EQ(probe->cancelled.load(), 1);

  std::vector<asio::awaitable<Result<int>>> good;
  good.push_back(result_after(20ms, 1, probe));
  good.push_back(result_after(0ms, 2, probe));
  // Both succeed, so the values come back in the given order even though the second one finished
  // first.
  auto values = run(all_ok(std::move(good)));
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values.value(), (std::vector<int>{1, 2}));
}

}  // namespace
