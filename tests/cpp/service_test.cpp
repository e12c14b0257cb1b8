#include <gtest/gtest.h>

#include "enrichment/enricher_names.hpp"
#include "fake_provider.hpp"
#include "logging.hpp"
#include "service/quorvane_service.hpp"

using namespace quorvane;
using quorvane::test_support::FakeProvider;
using quorvane::test_support::run;
using service::QuorvaneService;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

QuorvaneService make_service(std::shared_ptr<FakeProvider> fake, std::optional<NetworkOverrides> overrides = std::nullopt) {
  QuorvaneConfig config = QuorvaneConfig::default_config();
  config.rpc_urls = {"fake://one"};
  config.network_overrides = std::move(overrides);
  auto created = run(QuorvaneService::create(config, [fake](const std::string&, const QuorvaneConfig&) {
    return Result<rpc::EthProviderPtr>(rpc::EthProviderPtr(fake));
  }));
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

TEST(Service, ArgumentErrorsComeBeforeAnyRequest) {
  auto fake = std::make_shared<FakeProvider>();
  auto service = make_service(fake);
  auto tx = run(service.get_tx_details("0x" + std::string(63, 'a')));
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().kind(), ErrorKind::Rpc);
  EXPECT_EQ(tx.error().message(), "Invalid transaction hash: 0x" + std::string(63, 'a'));
  auto logs = run(service.get_logs(1, 2, std::string("0x12")));
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().display(), "Invalid address: Invalid address format: 0x12");
  auto meta = run(service.get_token_metadata_with_chunk_id("nope", "DIRECT_API"));
  EXPECT_EQ(meta.error().kind(), ErrorKind::InvalidAddress);
  EXPECT_EQ(fake->calls("eth_getTransactionByHash") + fake->calls("eth_getLogs") + fake->calls("eth_call"), 0);
}

TEST(Service, TimestampsAndCountersShareState) {
  auto fake = std::make_shared<FakeProvider>();
  auto service = make_service(fake);
  EXPECT_FALSE(run(service.get_block_timestamp(fake->block + 1)).value()) << "a future block has no time";
  EXPECT_TRUE(run(service.get_block_timestamp(5)).value());
  QuorvaneService copy = service;
  copy.stats().rows_emitted += 3;
  EXPECT_EQ(service.stats().rows_emitted.load(), 3u);
  EXPECT_EQ(service.stats().events_extracted.load(), 0u);
}

TEST(Warmup, TokenListPerChainAndOverrides) {
  logging::apply_filter("debug");
  {
    auto fake = std::make_shared<FakeProvider>();
    auto service = make_service(fake);
    logging::Capture capture;
    run(service.warmup_streaming_session());
    EXPECT_TRUE(capture.contains("🔥 [QuorvaneService] Starting global streaming session warmup"));
    EXPECT_TRUE(capture.contains("🌡️ [QuorvaneService] Warming up with 4 tokens on chain 1"));
    // The fake answers no token call sensibly: each token fails quietly.
    EXPECT_EQ(capture.count("failed (expected during warmup)"), 4u);
    EXPECT_EQ(capture.count("[Warmup] Token metadata failed for"), 4u);
    EXPECT_FALSE(capture.contains("🚨 Token metadata failed")) << "warmup failures are debug lines only";
    EXPECT_TRUE(capture.contains("✅ [QuorvaneService] Global warmup completed in "));
  }
  {
    auto fake = std::make_shared<FakeProvider>();
    auto service = make_service(fake, NetworkOverrides{});
    const int blocks_before = fake->calls("eth_blockNumber");
    logging::Capture capture;
    run(service.warmup_streaming_session());
    EXPECT_TRUE(capture.contains("No warmup tokens configured for chain 1 - skipping token warmup"));
    EXPECT_EQ(fake->calls("eth_blockNumber"), blocks_before + 1);
    EXPECT_EQ(fake->calls("eth_call"), 0);
  }
  {
    auto fake = std::make_shared<FakeProvider>();
    fake->chain = 5;
    auto service = make_service(fake);
    logging::Capture capture;
    run(service.warmup_streaming_session());
    EXPECT_TRUE(capture.contains("No warmup tokens configured for chain 5"));
  }
  {
    NetworkOverrides overrides;
    overrides.warmup_tokens = {"0x123", "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"};
    auto fake = std::make_shared<FakeProvider>();
    auto service = make_service(fake, overrides);
    logging::Capture capture;
    run(service.warmup_streaming_session());
    EXPECT_TRUE(capture.contains("Warming up with 2 tokens on chain 1"));
    EXPECT_TRUE(capture.contains("⚠️ [Warmup] 0x123 -> failed (expected during warmup)"));
  }
}

TEST(EnrichmentPipelineRun, SkipsAnEnricherWhoseInputsTheFirstRecordLacks) {
  auto fake = std::make_shared<FakeProvider>();
  auto service = make_service(fake);
  logging::apply_filter("info");
  auto pipeline = enrichment::from_names({"trade_direction"}).value();
  std::vector<SwapEvent> records = {SwapEvent::make(1, "0x1", 0, "uniswap_v2", "0xP")};
  logging::Capture capture;
  auto enrich = [](enrichment::EnrichmentPipeline p, std::vector<SwapEvent>* r, QuorvaneService s) -> asio::awaitable<Result<Unit>> {
    co_return co_await p.enrich_all(*r, s);
  };
  EXPECT_TRUE(run(enrich(pipeline, &records, service)).ok());
  EXPECT_TRUE(capture.contains("🔧 [EnrichmentPipeline] Running enricher: trade_direction for 1 events"));
  EXPECT_TRUE(capture.contains("Skipping enricher trade_direction - missing required fields"));
  EXPECT_TRUE(records[0].enriched_fields.empty());

  std::vector<SwapEvent> none;
  logging::Capture empty_capture;
  auto standard = enrichment::EnrichmentPresets::standard();
  EXPECT_TRUE(run(enrich(standard, &none, service)).ok());
  for (const char* name : {"transaction", "timestamp", "token_metadata", "trade_direction"}) {
    EXPECT_TRUE(empty_capture.contains(std::string("Running enricher: ") + name + " for 0 events")) << name;
  }
  EXPECT_FALSE(empty_capture.contains("Skipping enricher"));
}

}  // namespace
