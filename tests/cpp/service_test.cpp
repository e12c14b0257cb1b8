/*
 * Tests QuorvaneService against FakeProvider: argument checks that run before any request, state
 * shared between copies, warmup logging per chain and per override, and how EnrichmentPipeline
 * skips enrichers. make_service builds a service whose provider factory returns the same fake for
 * every endpoint, so tests can count the RPC methods it received. Log assertions read lines
 * through logging::Capture, with the level set by logging::apply_filter.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "enrichment/enricher_names.hpp"
#include "enrichment/swap_enricher.hpp"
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

// The factory ignores the URL and settings and wraps the shared fake, so every request made by the
// service reaches the test's fake.
QuorvaneService make_service(std::shared_ptr<FakeProvider> fake, std::optional<NetworkOverrides> overrides = std::nullopt) {
  QuorvaneConfig config = QuorvaneConfig::default_config();
  config.rpc_urls = {"fake://one"};
  config.network_overrides = std::move(overrides);
  auto created = run(QuorvaneService::create(config, [fake](const std::string&, const rpc::EndpointSettings&) {
    return Result<rpc::EthProviderPtr>(rpc::EthProviderPtr(fake));
  }));
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

TEST(Service, ArgumentErrorsComeBeforeAnyRequest) {
  auto fake = std::make_shared<FakeProvider>();
  auto service = make_service(fake);
  // 63 hex digits, one short of the 64 that a 32-byte hash needs.
  auto tx = run(service.get_tx_details("0x" + std::string(63, 'a')));
  ASSERT_FALSE(tx.ok());
  // A bad hash is reported with the Rpc kind, unlike the address errors below.
  EXPECT_EQ(tx.error().kind(), ErrorKind::Rpc);
  EXPECT_EQ(tx.error().message(), "Invalid transaction hash: 0x" + std::string(63, 'a'));
  auto logs = run(service.get_logs(1, 2, std::string("0x12")));
  ASSERT_FALSE(logs.ok());
  // display() nests the inner message after the outer one.
  EXPECT_EQ(logs.error().display(), "Invalid address: Invalid address format: 0x12");
  auto meta = run(service.get_token_metadata_with_chunk_id("nope", "DIRECT_API"));
  EXPECT_EQ(meta.error().kind(), ErrorKind::InvalidAddress);
  // No call counts at all proves that each check failed before a request was built.
  EXPECT_EQ(fake->calls("eth_getTransactionByHash") + fake->calls("eth_getLogs") + fake->calls("eth_call"), 0);
}

TEST(Service, TimestampsAndCountersShareState) {
  auto fake = std::make_shared<FakeProvider>();
  auto service = make_service(fake);
  // One past the fake's head block yields an empty result rather than an error.
  EXPECT_FALSE(run(service.get_block_timestamp(fake->block + 1)).value()) << "a future block has no time";
  EXPECT_TRUE(run(service.get_block_timestamp(5)).value());
  // The copy shares its counters with the original, so an increment through either one is seen by
  // both.
  QuorvaneService copy = service;
  copy.stats().rows_emitted += 3;
  EXPECT_EQ(service.stats().rows_emitted.load(), 3u);
  EXPECT_EQ(service.stats().events_extracted.load(), 0u);
}

TEST(Warmup, TokenListPerChainAndOverrides) {
  // Debug level, so the per-token warmup lines reach the capture.
  logging::apply_filter("debug");
  {
    auto fake = std::make_shared<FakeProvider>();
    auto service = make_service(fake);
    logging::Capture capture;
    run(service.warmup_streaming_session());
    EXPECT_TRUE(capture.contains("🔥 [QuorvaneService] Starting global streaming session warmup"));
    // With no overrides, the default list for chain 1 has four tokens, as the log line reports.
    EXPECT_TRUE(capture.contains("🌡️ [QuorvaneService] Warming up with 4 tokens on chain 1"));
    // The fake answers no token call sensibly: each token fails quietly.
    EXPECT_EQ(capture.count("failed (expected during warmup)"), 4u);
    EXPECT_EQ(capture.count("[Warmup] Token metadata failed for"), 4u);
    EXPECT_FALSE(capture.contains("🚨 Token metadata failed")) << "warmup failures are debug lines only";
    EXPECT_TRUE(capture.contains("✅ [QuorvaneService] Global warmup completed in "));
  }
  {
    auto fake = std::make_shared<FakeProvider>();
    // An empty NetworkOverrides is not the same as none: its empty token list replaces the
    // defaults.
    auto service = make_service(fake, NetworkOverrides{});
    const int blocks_before = fake->calls("eth_blockNumber");
    logging::Capture capture;
    run(service.warmup_streaming_session());
    EXPECT_TRUE(capture.contains("No warmup tokens configured for chain 1 - skipping token warmup"));
    // Even without tokens, warmup makes exactly one eth_blockNumber call and no eth_call.
    EXPECT_EQ(fake->calls("eth_blockNumber"), blocks_before + 1);
    EXPECT_EQ(fake->calls("eth_call"), 0);
  }
  {
    auto fake = std::make_shared<FakeProvider>();
    // Chain 5 has no default warmup tokens.
    fake->chain = 5;
    auto service = make_service(fake);
    logging::Capture capture;
    run(service.warmup_streaming_session());
    EXPECT_TRUE(capture.contains("No warmup tokens configured for chain 5"));
  }
  {
    NetworkOverrides overrides;
    // The override list replaces the defaults; the malformed first address is still tried and
    // fails during warmup.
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
  // trade_direction needs fields that a freshly made record lacks.
  auto pipeline = enrichment::from_names({"trade_direction"}).value();
  std::vector<SwapEvent> records = {SwapEvent::make(1, "0x1", 0, "uniswap_v2", "0xP")};
  logging::Capture capture;
  // The pipeline and service are parameters taken by value, so the coroutine frame owns copies;
  // the records go in by pointer so the test sees the changes.
  auto enrich = [](enrichment::EnrichmentPipeline p, std::vector<SwapEvent>* r, QuorvaneService s) -> asio::awaitable<Result<Unit>> {
    co_return co_await p.enrich_all(*r, s);
  };
  EXPECT_TRUE(run(enrich(pipeline, &records, service)).ok());
  EXPECT_TRUE(capture.contains("🔧 [EnrichmentPipeline] Running enricher: trade_direction for 1 events"));
  EXPECT_TRUE(capture.contains("Skipping enricher trade_direction - missing required fields"));
  // A skipped enricher leaves the record untouched.
  EXPECT_TRUE(records[0].enriched_fields.empty());

  std::vector<SwapEvent> none;
  logging::Capture empty_capture;
  auto standard = enrichment::EnrichmentPresets::standard();
  // With no records nothing can be missing, so each of the four standard enrichers logs a run over
  // 0 events and none is skipped.
  EXPECT_TRUE(run(enrich(standard, &none, service)).ok());
  for (const char* name : {"transaction", "timestamp", "token_metadata", "trade_direction"}) {
    EXPECT_TRUE(empty_capture.contains(std::string("Running enricher: ") + name + " for 0 events")) << name;
  }
  EXPECT_FALSE(empty_capture.contains("Skipping enricher"));
}

// Marks every record it is given, or fails after marking, when told to.
class MarkingEnricher : public enrichment::SwapEnricher {
 public:
  MarkingEnricher(std::string mark, std::vector<std::string> required, bool fail = false)
      : mark_(std::move(mark)), required_(std::move(required)), fail_(fail) {}
  std::string name() const override { return "mark_" + mark_; }
  std::vector<std::string> required_fields() const override { return required_; }
  std::vector<std::string> provided_fields() const override { return {mark_}; }
  asio::awaitable<Result<Unit>> enrich(std::vector<SwapEvent>& events, const QuorvaneService&) const override {
    // The text written is the size of the batch this call received, so tests can tell which
    // records were passed together.
    for (auto& e : events) e.add_enriched_text(mark_, std::to_string(events.size()));
    // The failure comes after marking, so the marks already written stay on the records.
    if (fail_) co_return ErrorReport("marking failed");
    co_return Unit{};
  }

 private:
  std::string mark_;
  std::vector<std::string> required_;
  bool fail_;
};

TEST(EnrichmentPipelineRun, EachRecordIsJudgedOnItsOwnInputs) {
  auto fake = std::make_shared<FakeProvider>();
  auto service = make_service(fake);
  logging::apply_filter("info");
  // Builds a record whose log_index is its position and which has token0_symbol only when asked.
  const auto record = [](std::uint64_t index, bool has_symbol) {
    SwapEvent e = SwapEvent::make(1, "0x1", index, "uniswap_v2", "0xP");
    if (has_symbol) e.add_enriched_text("token0_symbol", "AAA");
    return e;
  };
  auto enrich = [](enrichment::EnrichmentPipeline p, std::vector<SwapEvent>* r, QuorvaneService s) -> asio::awaitable<Result<Unit>> {
    co_return co_await p.enrich_all(*r, s);
  };
  struct Case {
    std::vector<bool> has_symbol;  // per record, in order
    bool warned;                   // the first record lacks the inputs
  };
  // Trace of the first case: record 0 lacks the symbol, so both enrichers warn and run only on
  // records 1, 2 and 4, each marked "3".
  const Case cases[] = {
      {{false, true, true, false, true}, true},
      {{true, false, true}, false},
      {{true, true}, false},
      {{false, false}, true},
  };
  for (const auto& c : cases) {
    std::vector<SwapEvent> records;
    for (std::size_t i = 0; i < c.has_symbol.size(); ++i) records.push_back(record(i, c.has_symbol[i]));
    const auto ready = static_cast<std::size_t>(std::count(c.has_symbol.begin(), c.has_symbol.end(), true));
    enrichment::EnrichmentPipeline pipeline;
    // The second enricher needs "first", which the first enricher provides, so it runs on the same
    // records as the first.
    pipeline.add_enricher(std::make_shared<MarkingEnricher>("first", std::vector<std::string>{"token0_symbol"}))
        .add_enricher(std::make_shared<MarkingEnricher>("second", std::vector<std::string>{"tx_hash", "first"}));
    logging::Capture capture;
    ASSERT_TRUE(run(enrich(pipeline, &records, service)).ok());
    EXPECT_EQ(capture.contains("Skipping enricher mark_first - missing required fields"), c.warned);
    EXPECT_EQ(capture.contains("Skipping enricher mark_second"), c.warned);
    ASSERT_EQ(records.size(), c.has_symbol.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      // Records keep their positions even when only a subset was enriched.
      EXPECT_EQ(records[i].log_index, i) << "records keep their order";
      // A first record with the inputs: every record, as the enricher copes with
      // the others. Without: only the records with inputs, all in one call.
      const bool marked = !c.warned || c.has_symbol[i];
      // The batch size written is the number of ready records when the first record lacked inputs,
      // and all records otherwise.
      const auto count = c.warned ? ready : records.size();
      const auto expected = marked ? std::optional<std::string>(std::to_string(count)) : std::nullopt;
      EXPECT_EQ(records[i].get_enriched_string("first"), expected);
      EXPECT_EQ(records[i].get_enriched_string("second"), expected);
    }
  }

  // An error still stops the run, and the records marked so far keep their marks.
  std::vector<SwapEvent> records = {record(0, false), record(1, true)};
  enrichment::EnrichmentPipeline failing;
  // Record 0 lacks the symbol, so the failing enricher gets only record 1 and marks it "1"; its
  // error stops the run before the second enricher, which needs nothing, is reached.
  failing.add_enricher(std::make_shared<MarkingEnricher>("first", std::vector<std::string>{"token0_symbol"}, true))
      .add_enricher(std::make_shared<MarkingEnricher>("second", std::vector<std::string>{}));
  auto result = run(enrich(failing, &records, service));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "marking failed");
  EXPECT_FALSE(records[0].get_enriched_string("first"));
  EXPECT_EQ(records[1].get_enriched_string("first"), "1");
  EXPECT_FALSE(records[1].get_enriched_string("second"));
}

}  // namespace
