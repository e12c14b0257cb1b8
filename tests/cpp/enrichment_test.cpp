#include <gtest/gtest.h>

#include "chain/hex.hpp"
#include "enrichment/chainlink_price_service.hpp"
#include "enrichment/enricher_names.hpp"
#include "enrichment/price_usd.hpp"
#include "enrichment/trade_direction.hpp"
#include "fake_provider.hpp"
#include "logging.hpp"
#include "swaps/usd_rule.hpp"

using namespace quorvane;
using namespace quorvane::enrichment;
using quorvane::test_support::FakeProvider;
using quorvane::test_support::run;

namespace {

const std::string kA = "0x1111111111111111111111111111111111111111";
const std::string kB = "0x2222222222222222222222222222222222222222";

SwapEvent with_tokens(const char* protocol, bool decimals = true) {
  SwapEvent e = SwapEvent::make(7, "0xabc", 1, protocol, "0xPool");
  e.add_enriched_text("token0_address", kA);
  e.add_enriched_text("token1_address", kB);
  e.add_enriched_text("token0_symbol", "AAA");
  e.add_enriched_text("token1_symbol", "BBB");
  e.token0_address = kA;
  e.token1_address = kB;
  e.token0_decimals = 18;
  e.token1_decimals = 6;
  if (decimals) {
    e.add_enriched_field("token0_decimals", std::uint64_t{18});
    e.add_enriched_field("token1_decimals", std::uint64_t{6});
  }
  return e;
}

TEST(EnrichmentPipeline, RequiredFieldsLookAtTheFirstRecordOnly) {
  SwapEvent bare = SwapEvent::make(1, "0x", 0, "uniswap_v2", "0x");
  SwapEvent full = with_tokens("uniswap_v2");
  full.token0_symbol = "fixed only";
  const std::vector<std::string> core = {"tx_hash", "log_index", "block_number", "dex_protocol", "pool_address"};
  EXPECT_TRUE(EnrichmentPipeline::check_required_fields({bare}, core));
  EXPECT_TRUE(EnrichmentPipeline::check_required_fields({}, {"anything"}));
  EXPECT_TRUE(EnrichmentPipeline::check_required_fields({bare}, {}));
  EXPECT_FALSE(EnrichmentPipeline::check_required_fields({bare, full}, {"token0_symbol"}));
  EXPECT_TRUE(EnrichmentPipeline::check_required_fields({full, bare}, {"token0_symbol"}));
  SwapEvent fixed_only = bare;
  fixed_only.token0_symbol = "X";
  EXPECT_FALSE(EnrichmentPipeline::check_required_fields({fixed_only}, {"token0_symbol"}))
      << "a fixed field alone does not count";
}

TEST(EnricherNames, FromNamesAndPresets) {
  auto names = [](const EnrichmentPipeline& p) {
    std::vector<std::string> out;
    for (const auto& e : p.enrichers()) out.push_back(e->name());
    return out;
  };
  EXPECT_EQ(names(EnrichmentPresets::minimal()), (std::vector<std::string>{"transaction", "token_metadata", "trade_direction"}));
  EXPECT_EQ(names(EnrichmentPresets::standard()),
            (std::vector<std::string>{"transaction", "timestamp", "token_metadata", "trade_direction"}));
  auto bad = from_names({"timestamp", "Timestamp"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Unknown enricher: Timestamp");
  EXPECT_EQ(from_names({"bogus", "timestamp"}).error().message(), "Unknown enricher: bogus");
  EXPECT_TRUE(from_names({})->enrichers().empty());
  EXPECT_EQ(names(*from_names({"price_usd", "price_usd"})), (std::vector<std::string>{"price_usd", "price_usd"}));
  auto price = from_names({"price_usd"})->enrichers()[0];
  EXPECT_EQ(price->required_fields(),
            (std::vector<std::string>{"token0_address", "token1_address", "token0_decimals", "token1_decimals",
                                      "token_bought_address", "token_sold_address", "token_bought_amount",
                                      "token_sold_amount"}));
}

TEST(TradeDirection, V2Table) {
  struct Case {
    std::string amount0_in;
    bool token0_sold;
  };
  const Case cases[] = {{"0", false}, {"1500", true}, {"+7", true}, {"", false}, {"+", false}, {"12a", false},
                        {"340282366920938463463374607431768211455", true},   // 2^128 - 1
                        // Any amount a Swap log can carry counts: reading only 128 bits
                        // paired a larger amount0In with the wrong token.
                        {"340282366920938463463374607431768211456", true},   // 2^128
                        {"115792089237316195423570985008687907853269984665640564039457584007913129639935", true},
                        {"115792089237316195423570985008687907853269984665640564039457584007913129639936", false}};
  for (const auto& c : cases) {
    SwapEvent e = with_tokens("uniswap_v2");
    e.decoded_fields["amount0In"] = c.amount0_in;
    e.token_sold_amount_raw = "2500000";
    e.token_bought_amount_raw = "1000000000000000000";
    logging::apply_filter("info");
    logging::Capture capture;
    std::vector<SwapEvent> one{e};
    TradeDirectionEnricher::enrich_records(one);
    const auto& r = one[0];
    EXPECT_EQ(r.token_sold_address, c.token0_sold ? kA : kB) << c.amount0_in;
    EXPECT_EQ(r.token_bought_address, c.token0_sold ? kB : kA) << c.amount0_in;
    EXPECT_EQ(r.token_sold_symbol, c.token0_sold ? "AAA" : "BBB") << c.amount0_in;
    EXPECT_EQ(r.get_enriched_string("token_sold_symbol"), r.token_sold_symbol);
    EXPECT_TRUE(capture.contains(std::string("V2 trade direction for tx 0xabc: sold ") +
                                 (c.token0_sold ? "token0" : "token1") + " symbol: " + (c.token0_sold ? "AAA" : "BBB")));
    if (!c.token0_sold) {
      EXPECT_EQ(r.token_sold_amount, 2.5) << "token1 has 6 decimals";
      EXPECT_EQ(r.token_bought_amount, 1.0) << "token0 has 18 decimals";
    }
  }
}

TEST(TradeDirection, MissingInputsAndOtherProtocols) {
  SwapEvent no_tokens = SwapEvent::make(1, "0x", 0, "uniswap_v2", "0x");
  no_tokens.token_bought_amount_raw = "5";
  no_tokens.token_sold_amount_raw = "6";
  SwapEvent v3_missing_decimals = with_tokens("uniswap_v3", false);
  v3_missing_decimals.decoded_fields["amount0"] = "-5";
  v3_missing_decimals.decoded_fields["amount1"] = "9";
  SwapEvent other = with_tokens("sushiswap");
  std::vector<SwapEvent> events{no_tokens, v3_missing_decimals, other};
  logging::apply_filter("warn");
  logging::Capture capture;
  TradeDirectionEnricher::enrich_records(events);
  EXPECT_FALSE(events[0].token_sold_address);
  EXPECT_EQ(events[0].get_enriched_string("token_bought_amount_raw"), "5") << "raw amounts still copied";
  EXPECT_FALSE(events[0].token_bought_amount);
  EXPECT_EQ(events[1].token_bought_address, kA) << "amount0 negative: token0 bought";
  EXPECT_FALSE(events[1].token_bought_symbol) << "no decimals in the enriched fields: no symbols";
  EXPECT_TRUE(capture.contains("Unknown protocol for trade direction: sushiswap"));
  EXPECT_FALSE(events[2].enriched_fields.contains("token_sold_address"));
}

TEST(PriceUsd, StableSymbols) {
  for (const char* s : {"USDC", "usdt", "DAI", "xUSDy", "usdc.e", "FDUSD", "BUSD"}) EXPECT_TRUE(swaps::is_stable_symbol(s)) << s;
  for (const char* s : {"USTC", "WETH", "dai2", "", "US D"}) EXPECT_FALSE(swaps::is_stable_symbol(s)) << s;
}

chain::Bytes round_data(std::int64_t answer, std::uint64_t updated_at) {
  chain::Bytes out(160, 0);
  auto put = [&out](std::size_t word, std::uint64_t v, bool negative = false) {
    if (negative) std::fill(out.begin() + static_cast<long>(word * 32), out.begin() + static_cast<long>(word * 32 + 24), 0xff);
    for (int i = 0; i < 8; ++i) out[word * 32 + 31 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(1, static_cast<std::uint64_t>(answer), answer < 0);
  put(3, updated_at);
  return out;
}

TEST(ChainlinkPriceService, StalenessZeroAnswersAndCaching) {
  auto feed = std::make_shared<FakeProvider>();
  std::int64_t answer = 2500'00000000;
  std::uint64_t updated_at = 1'000'000;
  feed->on_call = [&](chain::Address, const chain::Bytes& data, std::optional<std::uint64_t>) -> Result<chain::Bytes> {
    if (data == chain::Bytes{0x31, 0x3c, 0xe5, 0x67}) {
      chain::Bytes d(32, 0);
      d[31] = 8;
      return d;
    }
    return round_data(answer, updated_at);
  };
  ChainlinkPriceService prices(feed, chain::Address{});
  logging::apply_filter("warn");
  logging::Capture capture;
  auto fresh = run(prices.eth_usd_at_block(10, 1'000'000 + 86400));
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->has_value());
  EXPECT_EQ((*fresh)->first, 2500.0);
  EXPECT_EQ(0.5 * (*fresh)->first, 1250.0);
  auto stale = run(prices.eth_usd_at_block(11, 1'000'000 + 86401));
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->has_value());
  EXPECT_TRUE(capture.contains("Chainlink ETH/USD stale at block 11 (updated_at 1000000 < ts 1086401)"));
  answer = 0;
  EXPECT_FALSE(run(prices.eth_usd_at_block(12, std::nullopt))->has_value());
  answer = -5;
  EXPECT_FALSE(run(prices.eth_usd_at_block(13, std::nullopt))->has_value());
  answer = 3000'00000000;
  EXPECT_EQ((*run(prices.eth_usd_at_block(10, std::nullopt)))->first, 2500.0) << "block 10 is cached";
  EXPECT_EQ(feed->calls("eth_call"), 5) << "decimals once, then one round per uncached block";
}

}  // namespace
