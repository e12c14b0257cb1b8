// The bulk path's planning: reading providers' range refusals, sizing eth_getLogs
// ranges from log density and splitting refused ones, and adaptive pacing.
#include <gtest/gtest.h>

#include "endpoints/pacing.hpp"
#include "runs/range_limit.hpp"
#include "runs/range_sizer.hpp"

using namespace quorvane;
using namespace quorvane::runs;
using namespace quorvane::endpoints;
using Kind = RangeLimitHint::Kind;
using namespace std::chrono_literals;

namespace {

// One row of the refusal table: the JSON-RPC error code and message given to parse_range_limit,
// and the hint it must yield, where nullopt means the answer is not read as a range refusal.
struct LimitCase {
  std::int64_t code;
  const char* message;
  std::optional<RangeLimitHint> expected;
};

// Suffixed counts are scaled, so "1k blocks" reads as 1000. Bracketed hex bounds read as numbers,
// so [0x10, 0x1f] becomes 16..31. An empty message with -32005 still counts as too many results.
TEST(BulkRangeLimit, ReadsEveryProviderWording) {
  const LimitCase cases[] = {
      {-32005, "query returned more than 10000 results", RangeLimitHint{Kind::TooManyResults}},
      {-32602, "range 1000000 exceeds limit of 10000", RangeLimitHint{Kind::MaxBlocks, 10000}},
      {-32602, "query exceeds max results 20000, retry with the range 23879634-23879696",
       RangeLimitHint{Kind::SuggestedRange, 0, 23879634, 23879696}},
      {-32603, "eth_getLogs range is too large, max is 1k blocks", RangeLimitHint{Kind::MaxBlocks, 1000}},
      {-32603, "eth_getLogs range is too large, max is 500 blocks", RangeLimitHint{Kind::MaxBlocks, 500}},
      {-32600, "block range too high", RangeLimitHint{Kind::TooWide}},
      {35, "ranges over 10000 blocks are not supported on freetier", RangeLimitHint{Kind::MaxBlocks, 10000}},
      {-32602, "Log response size exceeded. this block range should work: [0x10, 0x1f]",
       RangeLimitHint{Kind::SuggestedRange, 0, 16, 31}},
      {-32005, "limit exceeded", RangeLimitHint{Kind::TooManyResults}},
      // Not range refusals: retried or reported as they are.
      {-32000, "execution reverted", std::nullopt},
      {-32601, "the method eth_getLogs does not exist", std::nullopt},
      {-32005, "", RangeLimitHint{Kind::TooManyResults}},
      {3, "header not found", std::nullopt},
      // A lagging node's refusal mentions a block range without being a limit.
      {-32000, "invalid block range params", std::nullopt},
      {-32602, "block range extends beyond current head block", std::nullopt},
      {-32602, "block range is too wide", RangeLimitHint{Kind::TooWide}},
  };
  for (const auto& c : cases) {
    // Streaming the message names the failing row, because every row shares this one assertion.
    EXPECT_EQ(parse_range_limit(c.code, c.message), c.expected) << c.message;
  }
}

// Checks that absurd input degrades gracefully rather than exactly. A limit with 38 digits must
// still read as a nonzero block count. A "90-80" range must not come back as a suggestion, though
// some other kind of hint is still returned.
TEST(BulkRangeLimit, HostileNumbersNeitherOverflowNorInvert) {
  auto huge = parse_range_limit(-32602, "range 1 exceeds limit of 99999999999999999999999999999999999999");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->kind, Kind::MaxBlocks);
  EXPECT_GT(huge->max_blocks, 0u);
  // A backwards range is no suggestion.
  auto backwards = parse_range_limit(-32602, "query exceeds max results 5, retry with the range 90-80");
  ASSERT_TRUE(backwards);
  EXPECT_NE(backwards->kind, Kind::SuggestedRange);
}

TEST(BulkRangeLimit, NumbersPastTheCapReadAsTheCap) {
  // The cap is 2^62 = 4611686018427387904. Anything above it, whether decimal, hex or scaled by k
  // or m, reads as exactly the cap instead of wrapping to a small value.
  constexpr std::uint64_t cap = std::uint64_t{1} << 62;
  // Each of these once wrapped past 2^64 while being read and came out small.
  const LimitCase cases[] = {
      {-32602, "range 1 exceeds limit of 18446744073709552k blocks", RangeLimitHint{Kind::MaxBlocks, cap}},
      {-32602, "range 1 exceeds limit of 20000000000000000000", RangeLimitHint{Kind::MaxBlocks, cap}},
      {-32602, "range 1 exceeds limit of 0x40000000000000001", RangeLimitHint{Kind::MaxBlocks, cap}},
      {-32603, "eth_getLogs range is too large, max is 18446744073710m blocks", RangeLimitHint{Kind::MaxBlocks, cap}},
      {-32602, "query exceeds max results 5, retry with the range 0x10000000000000000-0x10000000000000001",
       RangeLimitHint{Kind::SuggestedRange, 0, cap, cap}},
      // Up to the cap, numbers read exactly.
      {-32602, "range 1 exceeds limit of 4611686018427387903", RangeLimitHint{Kind::MaxBlocks, cap - 1}},
      {-32602, "range 1 exceeds limit of 0x4000000000000000", RangeLimitHint{Kind::MaxBlocks, cap}},
      {-32602, "range 1 exceeds limit of 4611686018427387k", RangeLimitHint{Kind::MaxBlocks, 4611686018427387000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_range_limit(c.code, c.message), c.expected) << c.message;
  }
}

// Only reports whose cause is JsonRpc are examined. Even then, -32005 with rate-limit wording is
// refused. An HTTP 500 body and a bare message report with the same text yield nothing.
TEST(BulkRangeLimit, ReadsOnlyJsonRpcErrors) {
  EXPECT_TRUE(parse_range_limit(ErrorReport(ErrorCause::JsonRpc, "wrapped", -32005, "query returned more than 5 results")));
  // -32005 is also a rate limit: waiting helps there, not splitting.
  EXPECT_FALSE(parse_range_limit(ErrorReport(ErrorCause::JsonRpc, "wrapped", -32005, "daily request count exceeded, request rate limited")));
  // An HTTP body that happens to say the same is not the endpoint's JSON-RPC answer.
  EXPECT_FALSE(parse_range_limit(ErrorReport(ErrorCause::HttpStatus, "query returned more than 5 results", 500)));
  EXPECT_FALSE(parse_range_limit(ErrorReport("query returned more than 5 results")));
}

TEST(RangeSizer, SizesFromDensityAndGrowsByStepsOnly) {
  // The options are target logs per request, the starting span and the largest span, all in
  // blocks.
  RangeSizer planner({/*target_logs=*/1000, /*initial_blocks=*/100, /*max_blocks=*/100000});
  EXPECT_EQ(planner.span(), 100u);
  // 1000 logs over 100 blocks is 10 a block. 1000 / 10 = 100 blocks, so the span stays put.
  planner.observe(100, 1000);  // 10 logs a block: 100 blocks hit the target
  EXPECT_EQ(planner.span(), 100u);
  // 10 logs over 100 blocks would call for 10000 blocks. Growth is limited to four times the
  // current span, so the span lands between 101 and 400.
  planner.observe(100, 10);  // sparse stretch: grows, at most fourfold
  EXPECT_LE(planner.span(), 400u);
  EXPECT_GT(planner.span(), 100u);
  // Repeated empty stretches keep growing the span, and the test expects max_blocks to stop it
  // within twenty rounds.
  for (int i = 0; i < 20; ++i) planner.observe(planner.span(), 0);
  EXPECT_EQ(planner.span(), 100000u);  // capped
}

// One split scenario on blocks from..to. first_end is where the first piece ends, or nullopt when
// the range cannot shrink. limit_after is what known_limit must report afterwards.
struct SplitCase {
  const char* name;
  RangeLimitHint hint;
  std::uint64_t from, to;
  std::optional<std::uint64_t> first_end;
  std::optional<std::uint64_t> limit_after;
};

TEST(RangeSizer, SplitsEveryRefusal) {
  // With 100..199 being 100 blocks, halving ends the first piece at 149. A MaxBlocks of 10 ends it
  // at 109. A MaxBlocks of 500 already fits, so the split halves but still records 500. A
  // suggestion is taken only when it starts at from and ends before to. TooWide records 99, one
  // less than the refused width of 100.
  const SplitCase cases[] = {
      {"results: halves", {Kind::TooManyResults}, 100, 199, 149, std::nullopt},
      {"max blocks: takes the limit", {Kind::MaxBlocks, 10}, 100, 199, 109, 10},
      {"max blocks already kept: halves", {Kind::MaxBlocks, 500}, 100, 199, 149, 500},
      {"suggested: taken", {Kind::SuggestedRange, 0, 100, 120}, 100, 199, 120, std::nullopt},
      {"suggested elsewhere: halves", {Kind::SuggestedRange, 0, 5, 9}, 100, 199, 149, std::nullopt},
      {"suggested whole range: halves", {Kind::SuggestedRange, 0, 100, 199}, 100, 199, 149, std::nullopt},
      {"too wide: halves, remembers", {Kind::TooWide}, 100, 199, 149, 99},
      {"two blocks", {Kind::TooManyResults}, 7, 8, 7, std::nullopt},
      {"one block cannot shrink", {Kind::TooManyResults}, 7, 7, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh planner so a limit remembered by one row cannot leak into the next.
    RangeSizer planner({1000, 1000, 100000});
    EXPECT_EQ(planner.split(c.hint, c.from, c.to), c.first_end) << c.name;
    EXPECT_EQ(planner.known_limit(), c.limit_after) << c.name;
    if (c.first_end) {
      // After a split the span is no wider than the first piece, so the following ranges stay
      // within the accepted size.
      EXPECT_LE(planner.span(), *c.first_end - c.from + 1) << c.name;
    }
  }
}

// Of two MaxBlocks hints, 50 and 80, the smaller is kept. Ten empty stretches that would otherwise
// grow the span leave it at 50.
TEST(RangeSizer, RemembersTheSmallestLimitAcrossDensityChanges) {
  RangeSizer planner({1000, 100, 100000});
  planner.split({Kind::MaxBlocks, 50}, 0, 99);
  planner.split({Kind::MaxBlocks, 80}, 0, 99);
  for (int i = 0; i < 10; ++i) planner.observe(50, 0);
  EXPECT_EQ(planner.span(), 50u);
}

// Starting at 8 with a maximum of 16, clean answers lift the limit to 16. The first overload
// halves it to 8 and sets resume_at at least default_backoff ahead. A second overload before
// resume_at is the same episode. One after resume_at halves again to 4, and repeated episodes
// floor at options.min.
TEST(BulkPacing, GrowsWhileCleanAndHalvesOncePerEpisode) {
  PacingOptions options;
  options.initial = 8;
  options.max = 16;
  PacingState state(options);
  for (int i = 0; i < 100; ++i) state.on_clean();
  EXPECT_DOUBLE_EQ(state.limit(), 16);
  const auto now = Clock::now();
  state.on_overload(now, std::nullopt);
  EXPECT_DOUBLE_EQ(state.limit(), 8);
  // Answers of requests sent before the pause report it too: still one halving.
  state.on_overload(now + 1ms, std::nullopt);
  EXPECT_DOUBLE_EQ(state.limit(), 8);
  EXPECT_GE(state.resume_at(), now + options.default_backoff);
  // After the pause, another overload is a new episode.
  state.on_overload(state.resume_at() + 1ms, std::nullopt);
  EXPECT_DOUBLE_EQ(state.limit(), 4);
  for (int i = 0; i < 10; ++i) state.on_overload(state.resume_at() + 1ms, std::nullopt);
  EXPECT_DOUBLE_EQ(state.limit(), options.min);
  // Once pushed back, growth is cautious: a limit's worth of clean answers per slot.
  for (int i = 0; i < 3; ++i) state.on_clean();
  EXPECT_LT(state.limit(), 3.5);
}

// Before any overload each clean answer adds one slot, so ten answers take 2 to 12.
TEST(BulkPacing, GrowsFastUntilTheFirstPushBack) {
  PacingOptions options;
  options.initial = 2;
  options.max = 64;
  PacingState state(options);
  for (int i = 0; i < 10; ++i) state.on_clean();
  EXPECT_DOUBLE_EQ(state.limit(), 12);
}

// A 3s Retry-After is used exactly. A day-long one is clipped to max_backoff.
TEST(BulkPacing, HonoursRetryAfterWithinBounds) {
  PacingOptions options;
  PacingState state(options);
  const auto now = Clock::now();
  state.on_overload(now, 3s);
  EXPECT_EQ(state.resume_at(), now + 3s);
  PacingState capped(options);
  capped.on_overload(now, 86400s);
  EXPECT_EQ(capped.resume_at(), now + options.max_backoff);
}

TEST(BulkPacing, ReadsRetryAfterAndOverloadSigns) {
  // Only non-negative delta seconds are read, fractions and surrounding spaces allowed. HTTP-date
  // forms, empty strings and "-1" give nothing.
  EXPECT_EQ(parse_retry_after("2"), std::chrono::nanoseconds(2s));
  EXPECT_EQ(parse_retry_after(" 0.5 "), std::chrono::nanoseconds(500ms));
  EXPECT_FALSE(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"));
  EXPECT_FALSE(parse_retry_after(""));
  EXPECT_FALSE(parse_retry_after("-1"));

  // For an HTTP 429 report, the fourth argument "1" is read as the retry delay of 1 second.
  auto sign = classify_overload(ErrorReport(ErrorCause::HttpStatus, "HTTP error 429", 429, "1"));
  EXPECT_TRUE(sign.overloaded);
  EXPECT_EQ(sign.retry_after, std::chrono::nanoseconds(1s));
  // A timeout counts as an overload, as do -32005 rate-limit wording and a JSON-RPC 429. A -32005
  // range refusal, a 404 and a revert do not.
  EXPECT_TRUE(classify_overload(ErrorReport(ErrorCause::Timeout, "timeout")).overloaded);
  EXPECT_TRUE(classify_overload(ErrorReport(ErrorCause::JsonRpc, "x", -32005, "daily request count exceeded, request rate limited")).overloaded);
  EXPECT_TRUE(classify_overload(ErrorReport(ErrorCause::JsonRpc, "x", 429, "Too Many Requests")).overloaded);
  // A range refusal with -32005 is no load sign.
  EXPECT_FALSE(classify_overload(ErrorReport(ErrorCause::JsonRpc, "x", -32005, "query returned more than 10000 results")).overloaded);
  EXPECT_FALSE(classify_overload(ErrorReport(ErrorCause::HttpStatus, "HTTP error 404", 404)).overloaded);
  EXPECT_FALSE(classify_overload(ErrorReport(ErrorCause::Revert, "execution reverted")).overloaded);
}

}  // namespace
