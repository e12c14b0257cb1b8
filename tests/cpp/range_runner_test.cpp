// Runs over block ranges: which ranges a plan hands out, and the order, bound and
// stop of the runner that works through them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "runs/range_runner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

using namespace quorvane;
using namespace quorvane::runs;
using namespace std::chrono_literals;

namespace {

// Drains a plan by calling next until more reports false. The plan is taken by value, so the
// caller's plan keeps its position.
std::vector<Range> all_ranges(RangePlan plan) {
  std::vector<Range> out;
  while (plan.more()) out.push_back(plan.next());
  return out;
}

// Range is {seq, first, last} with both bounds inclusive. A fixed plan cuts [from, to] into runs
// of `blocks` blocks, and the last run may be shorter.
TEST(RangePlan, FixedRangesCoverTheSpanOnce) {
  struct Case {
    const char* name;
    std::uint64_t from, to, blocks;
    std::vector<Range> expected;
  };
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Worked case "short last": 10..20 in fives gives 10–14, 15–19 and then 20–20 alone. At the top
  // of the uint64 range the plan must stop after the range ending at max rather than wrap to 0. A
  // reversed span yields no ranges and a count of zero.
  const Case cases[] = {
      {"even", 10, 19, 5, {{0, 10, 14}, {1, 15, 19}}},
      {"short last", 10, 20, 5, {{0, 10, 14}, {1, 15, 19}, {2, 20, 20}}},
      {"one block", 7, 7, 100, {{0, 7, 7}}},
      {"wider than the span", 0, 3, 100, {{0, 0, 3}}},
      {"up to the last block number", max - 2, max, 2, {{0, max - 2, max - 1}, {1, max, max}}},
      {"reversed span: nothing", 5, 4, 1, {}},
  };
  for (const auto& c : cases) {
    auto plan = RangePlan::fixed(c.from, c.to, c.blocks);
    // count is read before any range is taken. all_ranges is given a separate plan, so the two
    // checks do not disturb each other.
    EXPECT_EQ(plan.count(), c.expected.size()) << c.name;
    EXPECT_EQ(all_ranges(RangePlan::fixed(c.from, c.to, c.blocks)), c.expected) << c.name;
  }
}

// With target 1000 logs and 100 initial blocks, the first range is 0–99. Observing 10,000 logs
// over 100 blocks gives 100 logs a block, so 1000/100 = 10 blocks gives 100–109. A MaxBlocks hint
// of 3 then caps every later range at 3 blocks, even after twenty empty observations that would
// otherwise widen it.
TEST(RangePlan, SizedRangesFollowTheDensityAndTheKnownLimit) {
  auto plan = RangePlan::sized(0, 1'000'000, {/*target_logs=*/1000, /*initial_blocks=*/100, /*max_blocks=*/100000});
  // A sized plan cannot know its range count ahead, so count reports nothing.
  EXPECT_FALSE(plan.count());
  EXPECT_EQ(plan.next(), (Range{0, 0, 99}));
  plan.observe(100, 10'000);  // 100 logs a block: 10 blocks hit the target
  EXPECT_EQ(plan.next(), (Range{1, 100, 109}));
  plan.observe(10, 0);
  plan.split({RangeLimitHint::Kind::MaxBlocks, 3}, 110, 119);
  EXPECT_EQ(plan.known_limit(), 3u);
  for (int i = 0; i < 20; ++i) plan.observe(10, 0);
  const auto range = plan.next();
  EXPECT_EQ(range.last - range.first + 1, 3u);
}

// Runs the awaitable on the runtime's strand and blocks on the future. get rethrows any exception
// the coroutine ended with.
template <typename T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(runtime::get().strand(), std::move(op), asio::use_future).get();
}

// Work whose ranges finish in reverse order (the first is the slowest), noting
// how many ranges were running at once and which were cancelled.
struct Bench {
  // Number of slow_first calls currently between entry and the end of their sleep.
  std::atomic<int> running{0};
  // Highest value running ever reached, raised with a compare-exchange loop.
  std::atomic<int> most_running{0};
  // Sleeps that ended by an exception, taken as cancellation by the runner.
  std::atomic<int> cancelled{0};
  // The seq whose work throws after its sleep, to produce a failed result.
  std::optional<std::uint64_t> throws_at;
  std::vector<std::uint64_t> delivered;
  std::vector<std::uint64_t> failed;
  // Every value handed to the runner's third callback, in call order.
  std::vector<std::optional<std::uint64_t>> pending;
  // When set, the reader asks to stop once this many results (delivered plus failed) have arrived.
  std::optional<std::size_t> stop_after;
};

// The sleep is 40 − 8·(seq % 4) ms: seq 0 sleeps 40, 1 sleeps 32, 2 sleeps 24 and 3 sleeps 16. So
// within each group of four, later ranges finish first.
asio::awaitable<std::uint64_t> slow_first(std::shared_ptr<Bench> bench, Range range) {
  const int now = ++bench->running;
  // compare_exchange_weak reloads seen on failure. The loop ends once most_running holds a value
  // at least as large as now.
  for (int seen = bench->most_running.load(); now > seen && !bench->most_running.compare_exchange_weak(seen, now);) {
  }
  try {
    co_await runtime::sleep_for(std::chrono::milliseconds(40 - 8 * static_cast<int>(range.seq % 4)));
  } catch (...) {
    --bench->running;
    ++bench->cancelled;
    throw;
  }
  --bench->running;
  // running was already decremented above, so a failing range is not left counted as running.
  if (bench->throws_at == range.seq) throw std::runtime_error("boom");
  co_return range.seq;
}

// The reader callback records successes and failures by seq and returns false when the run should
// stop.
asio::awaitable<void> run_bench(std::shared_ptr<Bench> bench, RangePlan& plan, RunnerOptions options) {
  // Bound to a local first: g++ 12 mishandles temporaries that live across a co_await.
  auto running = run_ranges<std::uint64_t>(
      plan, options, [bench](Range range) { return slow_first(bench, range); },
      [bench](RangeResult<std::uint64_t> result) -> asio::awaitable<bool> {
        if (result.error) bench->failed.push_back(result.range.seq);
        else bench->delivered.push_back(*result.value);
        // With no stop_after this always returns true. Otherwise it turns false once delivered
        // plus failed reaches the limit.
        co_return !bench->stop_after || bench->delivered.size() + bench->failed.size() < *bench->stop_after;
      },
      [bench](std::optional<std::uint64_t> lowest) { bench->pending.push_back(lowest); });
  co_await std::move(running);
}

// Window 3 over ten ranges: delivery must be ascending despite reversed completion. The peak of at
// least 2 shows ranges really overlapped.
TEST(RangeRunner, InOrderDeliversAscendingWithinTheWindow) {
  auto bench = std::make_shared<Bench>();
  auto plan = RangePlan::fixed(0, 99, 10);
  run(run_bench(bench, plan, {3, Delivery::InOrder}));
  EXPECT_EQ(bench->delivered, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_LE(bench->most_running.load(), 3);
  EXPECT_GE(bench->most_running.load(), 2);
  // Nothing below the lowest range still to come is ever pending again.
  ASSERT_FALSE(bench->pending.empty());
  EXPECT_EQ(bench->pending.front(), 0u);
  EXPECT_EQ(bench->pending.back(), std::nullopt);
  // The loop stops one short of the end, because the last entry is nullopt and cannot be
  // dereferenced.
  for (std::size_t i = 1; i + 1 < bench->pending.size(); ++i) EXPECT_LE(*bench->pending[i - 1], *bench->pending[i]);
}

// Four ranges in a window of four all start together. Their sleeps of 40, 32, 24 and 16 ms make
// them finish, and be delivered, as 3, 2, 1, 0.
TEST(RangeRunner, AsFinishedDeliversInCompletionOrder) {
  auto bench = std::make_shared<Bench>();
  auto plan = RangePlan::fixed(0, 39, 10);
  run(run_bench(bench, plan, {4, Delivery::AsFinished}));
  EXPECT_EQ(bench->delivered, (std::vector<std::uint64_t>{3, 2, 1, 0}));
}

// In both delivery modes, seq 1 arrives as a failed result and the other three ranges are still
// delivered.
TEST(RangeRunner, AFailedRangeIsHandedOnInItsPlace) {
  for (auto delivery : {Delivery::InOrder, Delivery::AsFinished}) {
    auto bench = std::make_shared<Bench>();
    bench->throws_at = 1;
    auto plan = RangePlan::fixed(0, 39, 10);
    run(run_bench(bench, plan, {2, delivery}));
    EXPECT_EQ(bench->failed, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(bench->delivered.size(), 3u);
  }
}

// The reader returns false after its first result. The three other running ranges must then be
// cancelled, and no range beyond the first window of four may be taken from the 100-range plan.
TEST(RangeRunner, AReaderThatLeavesStopsTheRunAndCancelsTheRest) {
  auto bench = std::make_shared<Bench>();
  bench->stop_after = 1;
  auto plan = RangePlan::fixed(0, 999, 10);
  run(run_bench(bench, plan, {4, Delivery::AsFinished}));
  EXPECT_EQ(bench->delivered.size(), 1u);
  // Polls for up to 200 × 5 ms, about one second, for the cancelled coroutines to unwind, because
  // their cancellation lands asynchronously.
  for (int i = 0; i < 200 && bench->running.load() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(bench->running.load(), 0);
  EXPECT_EQ(bench->cancelled.load(), 3);
  EXPECT_TRUE(plan.more());  // nothing more was started
}

}  // namespace

namespace {

// extend_to only ever raises the plan's end. After raising it from 19 to 24, the next range
// continues the seq count at 1 with 20–24.
TEST(RangePlan, FollowingGrowsTheSpanAndRestartsWhereTold) {
  auto plan = RangePlan::fixed(10, 19, 10);
  EXPECT_EQ(plan.next(), (Range{0, 10, 19}));
  EXPECT_FALSE(plan.more());
  plan.extend_to(15);  // a lower head never moves the plan back
  EXPECT_FALSE(plan.more());
  plan.extend_to(24);
  EXPECT_EQ(all_ranges(std::move(plan)), (std::vector<Range>{{1, 20, 24}}));

  auto again = RangePlan::fixed(10, 29, 10);
  again.next();
  again.next();
  // After 10–19 and 20–29 were taken, restart_at(17) makes the next range start at 17. Seq keeps
  // counting from 2 and the full width of 10 gives 17–26, followed by 27–29.
  again.restart_at(17);  // blocks from 17 on were replaced
  EXPECT_EQ(again.next(), (Range{2, 17, 26}));
  EXPECT_EQ(again.next(), (Range{3, 27, 29}));
  EXPECT_FALSE(again.more());

  // A plan that started empty (the head below its first block) starts at its first block.
  auto empty = RangePlan::fixed(100, 99, 10);
  EXPECT_FALSE(empty.more());
  empty.extend_to(104);
  EXPECT_EQ(empty.next(), (Range{0, 100, 104}));
}

}  // namespace

namespace {

// The same plan and bench serve two runs. The first delivers seq 0–2 for 0–29; after extend_to(59)
// the second continues with seq 3–5, appending to the same delivered list.
TEST(RangeRunner, APlanWorkedThroughInSeveralRunsDeliversEveryRange) {
  auto bench = std::make_shared<Bench>();
  auto plan = RangePlan::fixed(0, 29, 10);
  run(run_bench(bench, plan, {2, Delivery::InOrder}));
  plan.extend_to(59);  // the head moved on
  run(run_bench(bench, plan, {2, Delivery::InOrder}));
  EXPECT_EQ(bench->delivered, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
