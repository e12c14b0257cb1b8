/*
 * Tests the swap-record filters and protocol lookup. keep_record and apply_filters get a default
 * config with the router, volume, whitelist and blacklist settings changed per case. find_protocol
 * is checked to match only exact names and to carry the chain's swap topics. record() builds each
 * SwapEvent with just the fields the filters read.
 */
#include <gtest/gtest.h>

#include "chain/topics.hpp"
#include "stream/stream_protocols.hpp"

using namespace quorvane;
using namespace quorvane::stream;

namespace {

const std::string kRouter = "0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D";
const std::string kA = "0xaAaAaAaaAaAaAaaAaAAAAAAAAaaaAaAaAaaAaaAa";
const std::string kB = "0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB";

// Token addresses default to kA and kB, so whitelist and blacklist cases see both tokens unless a
// case passes nullopt.
SwapEvent record(std::optional<std::string> tx_to, std::optional<double> bought, std::optional<double> sold,
                 std::optional<std::string> token0 = kA, std::optional<std::string> token1 = kB) {
  SwapEvent r = SwapEvent::make(1, "0x1", 0, "uniswap_v2", "0xP");
  r.tx_to = std::move(tx_to);
  r.token_bought_amount = bought;
  r.token_sold_amount = sold;
  r.token0_address = std::move(token0);
  r.token1_address = std::move(token1);
  return r;
}

TEST(RecordFilter, Table) {
  using List = std::vector<std::string>;
  // Goes through unsigned char because passing a negative char to std::tolower is undefined. The
  // lowercased lists show that matching ignores case.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    std::string name;
    std::optional<List> routers;
    std::optional<double> volume;
    std::optional<List> whitelist, blacklist;
    SwapEvent r;
    bool keep;
  };
  // Notable cases: a router filter drops a record with no tx_to, and an empty whitelist drops
  // everything. Under volume_filter 1,000,000, amounts of 0.0005 and 0.0009 are dropped, while 5.0
  // or an absent amount keeps the record. A blacklisted kA drops a record even though its kB is
  // whitelisted.
  const Case cases[] = {
      {"no filters", {}, {}, {}, {}, record({}, 0.0, 0.0), true},
      {"router matches ignoring case", List{lower(kRouter)}, {}, {}, {}, record(kRouter, 1, 1), true},
      {"router differs", List{kRouter}, {}, {}, {}, record(kA, 1, 1), false},
      {"router filter without tx_to", List{kRouter}, {}, {}, {}, record({}, 1, 1), false},
      {"both amounts dust", {}, 1000000.0, {}, {}, record({}, 0.0005, 0.0009), false},
      {"one amount above dust", {}, 1000000.0, {}, {}, record({}, 0.0005, 5.0), true},
      {"one amount absent", {}, 1000000.0, {}, {}, record({}, 0.0005, {}), true},
      {"empty whitelist drops all", {}, {}, List{}, {}, record({}, 1, 1), false},
      {"whitelist token1", {}, {}, List{lower(kB)}, {}, record({}, 1, 1), true},
      {"whitelist no token addresses", {}, {}, List{kA}, {}, record({}, 1, 1, std::nullopt, std::nullopt), false},
      {"blacklist over whitelist", {}, {}, List{kB}, List{kA}, record({}, 1, 1), false},
      {"blacklist miss", {}, {}, {}, List{kRouter}, record({}, 1, 1), true},
  };
  for (const auto& c : cases) {
    QuorvaneConfig config = QuorvaneConfig::default_config();
    config.routers = c.routers;
    config.volume_filter = c.volume;
    config.token_whitelist = c.whitelist;
    config.token_blacklist = c.blacklist;
    EXPECT_EQ(keep_record(config, c.r), c.keep) << c.name;
  }
}

// Records 0 and 2 pass the router filter. The second kept record must be the input's third one
// (amount 2), so kept order follows input order.
TEST(RecordFilter, KeepsOrder) {
  QuorvaneConfig config = QuorvaneConfig::default_config();
  config.routers = std::vector<std::string>{kRouter};
  std::vector<SwapEvent> records = {record(kRouter, 1, 1), record(kA, 1, 1), record(kRouter, 2, 2)};
  auto kept = apply_filters(config, records);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].token_bought_amount, 2.0);
}

// Lookup is exact: a different case, a trailing space, an empty name or an unknown version all
// give nothing.
TEST(StreamProtocols, ExactNames) {
  ASSERT_TRUE(find_protocol("uniswap_v2"));
  EXPECT_EQ(*find_protocol("uniswap_v2")->topic, chain::uniswap_v2_swap_topic());
  EXPECT_EQ(*find_protocol("uniswap_v3")->topic, chain::uniswap_v3_swap_topic());
  for (const char* unknown : {"Uniswap_V2", "uniswap_v4", "", "uniswap_v2 "}) EXPECT_FALSE(find_protocol(unknown)) << unknown;
}

}  // namespace
