// Session warmup: the chain's most traded tokens into the metadata cache before a
// stream starts, so that its first enrichment passes find them there.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "quorvane_service.hpp"
#include "runtime/timeout.hpp"

namespace quorvane::service {

// Kept as text because each one goes through get_token_metadata_with_chunk_id, which parses its
// argument.
const char* const kMainnetWarmupTokens[4] = {
    "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2",  // WETH
    "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48",  // USDC
    "0xdAC17F958D2ee523a2206206994597C13D831ec7",  // USDT
    "0x6B175474E89094C44Da98b954EedeAC495271d0F",  // DAI
};

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Takes the service by value, so the detached coroutine holds its own copy. The WARMUP label makes
// a failure log at debug level.
asio::awaitable<void> warm_token(QuorvaneService service, std::string token, std::shared_ptr<Done> done) {
  auto info = co_await service.get_token_metadata_with_chunk_id(token, "WARMUP");
  if (info.ok()) {
    log::service().debug("✅ [Warmup] {} -> {}", token, info->symbol);
  } else {
    log::service().debug("⚠️ [Warmup] {} -> failed (expected during warmup)", token);
  }
  // Signals on every outcome, so the waiting loop counts one message per token; the channel is
  // sized to the token count, so try_send has room for each one.
  done->try_send(boost::system::error_code{});
}

}  // namespace

asio::awaitable<void> QuorvaneService::warmup_streaming_session() const {
  auto& log = log::service();
  const auto start = std::chrono::steady_clock::now();
  log.info("🔥 [QuorvaneService] Starting global streaming session warmup");
  auto chain = co_await get_chain_id();
  // A failed chain id query gives 0, which selects no built-in list.
  const std::uint64_t chain_id = chain.ok() ? *chain : 0;

  std::vector<std::string> tokens;
  // Configured overrides take precedence over the built-in list even when their list is empty,
  // which then skips token warmup.
  if (config_->network_overrides) {
    tokens = config_->network_overrides->warmup_tokens;
  } else if (chain_id == 1) {
    tokens.assign(std::begin(kMainnetWarmupTokens), std::end(kMainnetWarmupTokens));
  }

  if (!tokens.empty()) {
    log.info("🌡️ [QuorvaneService] Warming up with {} tokens on chain {}", tokens.size(), chain_id);
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Done>(executor, tokens.size());
    for (const auto& token : tokens) asio::co_spawn(executor, warm_token(*this, token, done), asio::detached);
    // Waits for as many signals as tokens were spawned; stream_dex_swaps bounds the whole warmup
    // with a timeout.
    for (std::size_t i = 0; i < tokens.size(); ++i) co_await done->async_receive(asio::use_awaitable);
    co_await runtime::sleep_for(std::chrono::milliseconds(300));
  } else {
    log.info("🌡️ [QuorvaneService] No warmup tokens configured for chain {} - skipping token warmup", chain_id);
    (void)co_await orchestrator_.get_block_number();
    co_await runtime::sleep_for(std::chrono::milliseconds(200));
  }
  log.info("✅ [QuorvaneService] Global warmup completed in {}",
           logging::format_duration(std::chrono::steady_clock::now() - start));
}

}  // namespace quorvane::service
