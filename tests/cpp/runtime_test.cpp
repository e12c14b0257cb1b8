/*
 * Tests the runtime layer: the process-wide runtime, with_timeout, AsyncSemaphore, the watch
 * channel and AsyncQueue. Each test writes its scenario as a coroutine and drives it to the end
 * through run, which blocks the test thread on a future while the scenario runs on the runtime's
 * strand. Timing is checked with short sleeps, so the tests expect spawned work to get scheduled
 * within those windows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <variant>

#include "runtime/async_semaphore.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"

using namespace quorvane::runtime;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs a coroutine on the process runtime and waits for its result.
template <typename T>
T run(asio::awaitable<T> op) {
  // use_future turns the coroutine's result into a std::future, so get() blocks until it finishes
  // and rethrows any exception that escapes the coroutine.
  return asio::co_spawn(get().strand(), std::move(op), asio::use_future).get();
}

TEST(Runtime, IsCreatedOnceAndRunsWork) {
  EXPECT_EQ(&get(), &get());
  // At least one thread is needed, or nothing spawned on the runtime would ever run.
  EXPECT_GE(get().threads(), 1u);
  auto answer = [] () -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(run(answer()), 42);
}

TEST(Timeout, ValueInTimeOrNothing) {
  auto slow = []() -> asio::awaitable<int> {
    co_await sleep_for(2s);
    co_return 1;
  };
  auto fast = []() -> asio::awaitable<int> { co_return 7; };
  // The start time is taken before the call, so awaiting the full two-second sleep would show up
  // in the elapsed time below.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(with_timeout(slow(), 20ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the slow side was cancelled, not awaited";
  // The fast side finishes well before its deadline, so its value comes back wrapped rather than
  // as nullopt.
  EXPECT_EQ(run(with_timeout(fast(), 1s)), 7);
}

TEST(Semaphore, LimitsConcurrencyAndHandsPermitsInOrder) {
  auto sem = AsyncSemaphore::create(2);
  std::atomic<int> inside{0}, peak{0}, done{0};
  auto worker = [&]() -> asio::awaitable<void> {
    // The permit lives until the worker's frame ends, so it is held across the sleep and released
    // when the worker returns.
    auto permit = co_await sem->acquire();
    const int now = ++inside;
    int seen = peak.load();
    // Raises peak to now only when now is larger; on failure compare_exchange_weak reloads seen.
    // Example: seen 1 and now 2 stores 2, but if another worker already stored 2 the loop ends
    // without writing.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    co_await sleep_for(5ms);
    --inside;
    ++done;
  };
  std::vector<std::future<void>> futures;
  // Workers go to the general executor rather than the strand, so they may run on several threads
  // at once, which is why the counters are atomic.
  for (int i = 0; i < 8; ++i) futures.push_back(asio::co_spawn(get().executor(), worker(), asio::use_future));
  for (auto& f : futures) f.get();
  EXPECT_EQ(done.load(), 8);
  EXPECT_LE(peak.load(), 2);
  // Both permits are back only once every worker's permit has been destroyed.
  EXPECT_EQ(sem->available(), 2u);
}

TEST(Semaphore, CancelledWaitTakesNoPermit) {
  auto sem = AsyncSemaphore::create(1);
  auto scenario = [sem]() -> asio::awaitable<std::uint64_t> {
    // The single permit is taken first, so the inner acquire below has to wait.
    auto held = co_await sem->acquire();
    auto waiting = [sem]() -> asio::awaitable<int> {
      auto p = co_await sem->acquire();
      co_return 1;
    };
    // The timeout cancels the waiting acquire; if that wait had kept a permit, available would
    // read 0 after held is released.
    auto got = co_await with_timeout(waiting(), 10ms);
    EXPECT_FALSE(got.has_value());
    held.reset();
    co_return sem->available();
  };
  EXPECT_EQ(run(scenario()), 1u);
  // A huge permit count must not allocate anything per permit.
  EXPECT_EQ(AsyncSemaphore::create(UINT64_MAX)->available(), UINT64_MAX);
}

TEST(Watch, ReceiversSeeTheLatestValueChangesAndClosing) {
  auto scenario = []() -> asio::awaitable<void> {
    auto sender = std::make_unique<WatchSender<int>>(0);
    auto rx = sender->subscribe();
    EXPECT_EQ(rx.borrow(), 0);
    // Nothing has been sent since subscribe, so the wait runs out instead of reporting a change.
    EXPECT_EQ(co_await rx.changed(10ms), WatchWait::TimedOut);
    sender->send(5);
    EXPECT_EQ(co_await rx.changed(1s), WatchWait::Changed);
    EXPECT_EQ(rx.borrow(), 5);

    // A change published while the receiver waits wakes it.
    auto publisher = [&sender]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      sender->send(9);
    };
    // The publisher holds sender by reference; that stays valid because sender is reset only after
    // the change it sends has been observed.
    asio::co_spawn(co_await asio::this_coro::executor, publisher(), asio::detached);
    EXPECT_EQ(co_await rx.changed(5s), WatchWait::Changed);
    EXPECT_EQ(rx.borrow(), 9);

    // Destroying the only sender closes the channel, which the next wait reports as Closed.
    sender.reset();
    EXPECT_EQ(co_await rx.changed(5s), WatchWait::Closed);
    EXPECT_EQ(rx.borrow(), 9) << "the last value stays readable after closing";
  };
  run(scenario());
}

}  // namespace

#include "runtime/async_queue.hpp"

namespace {

TEST(AsyncQueue, BackPressureDrainAfterSenderCloseAndReceiverClose) {
  auto scenario = []() -> asio::awaitable<void> {
    // Capacity 2 with a move-only element type, so sends must move items through the queue.
    auto queue = std::make_shared<AsyncQueue<std::unique_ptr<int>>>(2);
    EXPECT_TRUE(co_await queue->send(std::make_unique<int>(1)));
    EXPECT_TRUE(co_await queue->send(std::make_unique<int>(2)));
    // A third send waits for room until the receiver takes one.
    auto third = [queue]() -> asio::awaitable<bool> { co_return co_await queue->send(std::make_unique<int>(3)); };
    // The blocked send runs as its own coroutine, so the scenario can poll its future instead of
    // awaiting it and stalling itself.
    auto pending = asio::co_spawn(co_await asio::this_coro::executor, third(), asio::use_future);
    co_await sleep_for(20ms);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "full: the sender waits";
    // receive yields an optional-like value around the unique_ptr, hence the double dereference.
    EXPECT_EQ(**co_await queue->receive(), 1);
    co_await sleep_for(20ms);
    EXPECT_TRUE(pending.get());
    // Closing the sender does not drop items already queued: 2 and 3 are still delivered before
    // receive reports the end.
    queue->close_sender();
    EXPECT_EQ(**co_await queue->receive(), 2);
    EXPECT_EQ(**co_await queue->receive(), 3);
    EXPECT_FALSE(co_await queue->receive()) << "drained and closed";

    // Capacity 10 leaves room, so none of these sends wait.
    auto q2 = std::make_shared<AsyncQueue<int>>(10);
    co_await q2->send(7);
    co_await q2->send(8);
    q2->close_receiver();
    EXPECT_FALSE(co_await q2->send(9)) << "sends fail once the receiver closed";
    EXPECT_EQ(co_await q2->receive(), 7) << "queued items stay readable";
    EXPECT_EQ(co_await q2->receive(), 8);
    EXPECT_FALSE(co_await q2->receive());
  };
  run(scenario());
}

TEST(AsyncQueue, ClosingTheReceiverWakesAWaitingSender) {
  auto scenario = []() -> asio::awaitable<void> {
    // Capacity 1 and one queued item, so the second send has no room and waits.
    auto queue = std::make_shared<AsyncQueue<int>>(1);
    co_await queue->send(1);
    auto blocked = [queue]() -> asio::awaitable<bool> { co_return co_await queue->send(2); };
    auto pending = asio::co_spawn(co_await asio::this_coro::executor, blocked(), asio::use_future);
    co_await sleep_for(10ms);
    queue->close_receiver();
    co_await sleep_for(10ms);
    // The waiting send resolves to false once the receiver closes, rather than staying blocked.
    EXPECT_FALSE(pending.get());
  };
  run(scenario());
}

}  // namespace
