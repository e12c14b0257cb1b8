#include <gtest/gtest.h>

#include "logging.hpp"
#include "stream/event_pipeline.hpp"

using namespace quorvane;
using quorvane::stream::EventPipeline;
using namespace std::chrono_literals;

namespace {

SwapEvent ev(std::uint64_t block, std::uint64_t index, std::string hash = "") {
  if (hash.empty()) hash = "0x" + std::string(62, '0') + std::to_string(10 + block % 90);
  return SwapEvent::make(block, hash, index, "uniswap_v2", "0xPool");
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> keys(const std::vector<SwapEvent>& events) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& e : events) out.emplace_back(e.block_number, e.log_index);
  return out;
}

using Keys = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(EventPipeline, EmptyInputDoesNothing) {
  EventPipeline pipeline(0, 300s);
  logging::apply_filter("debug");
  logging::Capture capture;
  EXPECT_TRUE(pipeline.process_events({}).empty());
  EXPECT_TRUE(capture.lines().empty());
  const auto stats = pipeline.get_stats();
  EXPECT_EQ(stats.seen_events, 0u);
  EXPECT_EQ(stats.buffer_size, 0u);
  EXPECT_EQ(stats.highest_block, 0u);
}

TEST(EventPipeline, WindowZeroReleasesEverythingSortedAndDropsDuplicates) {
  EventPipeline pipeline(0, 300s);
  logging::apply_filter("debug");
  logging::Capture capture;
  auto first = pipeline.process_events({ev(12, 3), ev(10, 7), ev(12, 1), ev(10, 7)});
  EXPECT_EQ(keys(first), (Keys{{10, 7}, {12, 1}, {12, 3}}));
  EXPECT_EQ(capture.count("🔄 Filtered duplicate:"), 1u);
  EXPECT_TRUE(capture.contains("✅ Deduplication result: 3 unique, 1 duplicates filtered (total seen: 3)"));
  EXPECT_TRUE(capture.contains("⚡ Released 3 events IMMEDIATELY for streaming (reorder_window=0)"));
  EXPECT_EQ(pipeline.get_stats().buffer_size, 0u);

  // A later call bringing the same events again (an overlapping chunk) gets nothing.
  auto again = pipeline.process_events({ev(12, 1), ev(11, 0)});
  EXPECT_EQ(keys(again), (Keys{{11, 0}}));
  const auto stats = pipeline.get_stats();
  EXPECT_EQ(stats.seen_events, 4u);
  EXPECT_EQ(stats.highest_block, 12u) << "never decreases";
}

// A long stream holds only the identities of blocks that can still come again;
// the seen counter keeps counting every one.
TEST(EventPipeline, ForgottenBlocksFreeTheirIdentities) {
  auto hash = [](std::uint64_t block) {
    const std::string digits = std::to_string(block);
    return "0x" + std::string(64 - digits.size(), '0') + digits;
  };
  EventPipeline pipeline(0, 300s);
  for (std::uint64_t block = 1; block <= 1000; ++block) {
    pipeline.process_events({ev(block, 0, hash(block)), ev(block, 1, hash(block))});
    if (block > 10) pipeline.forget_below(block - 10);
  }
  EXPECT_EQ(pipeline.get_stats().seen_events, 2000u);
  EXPECT_EQ(pipeline.identities_held(), 22u) << "blocks 990..1000";
  EXPECT_TRUE(pipeline.process_events({ev(995, 1, hash(995))}).empty()) << "still a duplicate";
  EXPECT_TRUE(pipeline.process_events({ev(5, 0, "0x" + std::string(64, 'e'))}).empty())
      << "a block already let go cannot bring a record again";
  pipeline.forget_below(3);  // going back is a no-op
  EXPECT_EQ(pipeline.identities_held(), 22u);
}

TEST(EventPipeline, IdentityIsHashAndLogIndexExactly) {
  EventPipeline pipeline(0, 300s);
  const std::string hash = "0xab" + std::string(62, 'c');
  std::string upper = hash;
  upper[2] = 'A';
  const std::string zero = "0x" + std::string(64, '0');
  auto out = pipeline.process_events({
      ev(1, 0, hash), ev(1, 1, hash),          // same tx, other index: both kept
      ev(1, 0, "0xdd" + hash.substr(4)),       // same index, other tx: kept
      ev(1, 0, upper),                         // letter case differs: another identity
      ev(5, 9, zero), ev(6, 9, zero),          // no hash: told apart by index only
  });
  EXPECT_EQ(out.size(), 5u);
}

TEST(EventPipeline, WindowHoldsRecordsUntilTheWatermarkPasses) {
  EventPipeline pipeline(3, 300s);
  EXPECT_TRUE(pipeline.process_events({ev(100, 0)}).empty()) << "highest 100, watermark 97";
  EXPECT_EQ(pipeline.get_stats().buffer_size, 1u);
  EXPECT_TRUE(pipeline.process_events({ev(102, 0)}).empty());
  EXPECT_EQ(keys(pipeline.process_events({ev(103, 0)})), (Keys{{100, 0}})) << "103 - 3 = 100";
  // An old record at or below the watermark leaves with the same call.
  EXPECT_EQ(keys(pipeline.process_events({ev(90, 4)})), (Keys{{90, 4}}));
  EXPECT_EQ(pipeline.get_stats().highest_block, 103u);
  EXPECT_EQ(keys(pipeline.flush_remaining_events()), (Keys{{102, 0}, {103, 0}}));
  EXPECT_EQ(pipeline.get_stats().buffer_size, 0u);
}

TEST(EventPipeline, PruneRunsOnlyAfterItsInterval) {
  logging::apply_filter("debug");
  {
    EventPipeline pipeline(0, 300s);
    logging::Capture capture;
    pipeline.maybe_prune();
    EXPECT_FALSE(capture.contains("Pruning cycle"));
  }
  EventPipeline eager(2, 0s);
  logging::Capture capture;
  eager.process_events({ev(50, 0)});
  EXPECT_TRUE(capture.contains("🧹 Pruning cycle completed (threshold: block 46)"));
  EXPECT_EQ(eager.get_stats().seen_events, 1u) << "pruning keeps every identity";
}

TEST(EventPipeline, CopiesShareState) {
  EventPipeline pipeline(0, 300s);
  EventPipeline copy = pipeline;
  copy.process_events({ev(1, 0)});
  EXPECT_TRUE(pipeline.process_events({ev(1, 0)}).empty());
}

}  // namespace
