/*
 * Checks the configuration defaults and the two streaming presets, deep copying of optional
 * members, the enums' text forms and millisecond conversion. It also checks the error types:
 * per-kind display prefixes, wrapped error reports and the Result value-or-error holder. Every
 * test builds its own values, so none depends on another or on their order.
 */
#include <gtest/gtest.h>

#include "config.hpp"
#include "error.hpp"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

TEST(Config, DefaultsAndPresets) {
  const auto d = QuorvaneConfig::default_config();
  EXPECT_EQ(d.rpc_urls.size(), 2u);
  EXPECT_EQ(d.max_concurrent_requests, 10u);
  EXPECT_EQ(d.cache_size, 1000u);
  EXPECT_EQ(d.connection_timeout, 2s);
  EXPECT_EQ(d.call_batch_wait, 10ms);
  EXPECT_EQ(d.batch_size, 1u);
  EXPECT_EQ(d.failure_threshold, 5u);
  EXPECT_EQ(d.recovery_timeout, 30s);
  EXPECT_EQ(d.success_threshold, 3u);
  EXPECT_FALSE(d.volume_filter);
  EXPECT_FALSE(d.token_whitelist);
  EXPECT_FALSE(d.token_blacklist);
  EXPECT_EQ(d.streaming_mode, StreamingMode::Balanced);
  EXPECT_EQ(d.streaming_batch_size, 1u);
  EXPECT_EQ(d.max_concurrent_batches, 4u);
  EXPECT_EQ(d.providers_to_race, 2u);
  EXPECT_FALSE(d.shard_logs);
  EXPECT_EQ(d.provider_strategy, ProviderStrategy::Race);
  EXPECT_FALSE(d.network_overrides);
  EXPECT_FALSE(d.routers);

  // The balanced preset must equal the defaults field for field, under QuorvaneConfig's equality.
  EXPECT_EQ(QuorvaneConfig::balanced_streaming(), d);

  auto immediate = QuorvaneConfig::immediate_streaming();
  EXPECT_EQ(immediate.streaming_mode, StreamingMode::Immediate);
  EXPECT_EQ(immediate.max_concurrent_batches, 1u);
  EXPECT_EQ(immediate.streaming_batch_size, 1u);
  // Once the two fields this preset changes are copied back, everything else must equal the
  // defaults, so a preset that altered any other field fails.
  immediate.streaming_mode = d.streaming_mode;
  immediate.max_concurrent_batches = d.max_concurrent_batches;
  EXPECT_EQ(immediate, d) << "only the mode and the chunks in flight differ";
}

TEST(Config, CopiesAreDeepAndKeepPresentEmptyLists) {
  auto a = QuorvaneConfig::default_config();
  // A present but empty list is not the same as an absent one, and the copy must keep has_value()
  // true for both members.
  a.token_whitelist = std::vector<std::string>{};
  a.network_overrides = NetworkOverrides{};
  auto b = a;
  ASSERT_TRUE(b.token_whitelist.has_value());
  EXPECT_TRUE(b.token_whitelist->empty());
  ASSERT_TRUE(b.network_overrides.has_value());
  // Changing the original after the copy must not show in b, which proves lists and overrides are
  // held by value rather than shared.
  a.rpc_urls.push_back("http://changed");
  a.network_overrides->warmup_tokens.push_back("0x00");
  EXPECT_EQ(b.rpc_urls.size(), 2u);
  EXPECT_TRUE(b.network_overrides->warmup_tokens.empty());
}

TEST(Config, EnumTextForms) {
  EXPECT_EQ(display_name(StreamingMode::Immediate), "Immediate");
  EXPECT_EQ(display_name(StreamingMode::Balanced), "Balanced");
  EXPECT_EQ(display_name(StreamingMode::Throughput), "Throughput");
  EXPECT_EQ(display_name(StreamingMode::Custom), "Custom");
  // Custom's underlying value is pinned at 3, so reordering the enumerators breaks this test.
  EXPECT_EQ(static_cast<int>(StreamingMode::Custom), 3);
  EXPECT_EQ(parse_provider_strategy("race"), ProviderStrategy::Race);
  EXPECT_EQ(parse_provider_strategy("shard"), ProviderStrategy::Shard);
  // Strategy parsing is exact and case-sensitive, with no trimming and no prefix matching.
  for (const char* bad : {"Race", "SHARD", " race", "", "racing"}) EXPECT_FALSE(parse_provider_strategy(bad)) << bad;
  EXPECT_EQ(text_form(ProviderStrategy::Shard), "shard");
}

TEST(Config, MillisecondsSplitExactly) {
  // The conversion splits into whole seconds plus the remaining milliseconds: 1500 gives 1s +
  // 500ms, which equals 1500ms.
  EXPECT_EQ(duration_from_millis(1500), 1s + 500ms);
  EXPECT_EQ(duration_from_millis(2500), 2500ms);
  EXPECT_EQ(duration_from_millis(0), 0ns);
  // A count too large for Duration is expected to saturate to Duration::max() rather than wrap.
  EXPECT_EQ(duration_from_millis(UINT64_MAX), Duration::max());
}

TEST(Errors, DisplayTextsPerKind) {
  EXPECT_EQ(QuorvaneError::invalid_address("x").display(), "Invalid address: x");
  EXPECT_EQ(QuorvaneError::rpc("x").display(), "RPC error: x");
  EXPECT_EQ(QuorvaneError::protocol("x").display(), "Protocol error: x");
  EXPECT_EQ(QuorvaneError::config("x").display(), "Configuration error: x");
  EXPECT_EQ(QuorvaneError::parsing("x").display(), "Parsing error: x");
  EXPECT_EQ(QuorvaneError::stream("x").display(), "Stream error: x");
}

TEST(Errors, RpcShowsOnlyTheOutermostMessage) {
  // wrap places the new message outermost. display() and message() show only that one, while
  // full_text joins outermost to innermost with ": ".
  const auto report = ErrorReport("connection refused").wrap("Failed to get chain ID from http://a");
  const auto error = QuorvaneError::rpc(report);
  EXPECT_EQ(error.display(), "RPC error: Failed to get chain ID from http://a");
  EXPECT_EQ(error.message(), "Failed to get chain ID from http://a");
  EXPECT_EQ(report.full_text(), "Failed to get chain ID from http://a: connection refused");
  // Wrapping a wrapped report keeps both earlier messages as causes, innermost last.
  const auto twice = report.wrap("All racing providers failed for get_chain_id");
  EXPECT_EQ(twice.causes().size(), 2u);
  EXPECT_EQ(twice.causes().back(), "connection refused");
}

TEST(Errors, ResultHoldsValueOrError) {
  // Result converts implicitly from either a value or an ErrorReport, and ok() tells which one it
  // holds.
  Result<int> good = 3;
  Result<int> bad = ErrorReport("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
