/*
 * Reads the native token's USD price from an aggregator contract with raw eth_call, trying
 * endpoints in order. client() opens providers lazily, one slot per endpoint. call() walks those
 * slots and returns the first answer or, if every endpoint fails, the first error.
 * get_decimals_any and eth_usd_at_block build on call, caching decimals per aggregator and fresh
 * prices per block.
 */
#include "chainlink_price_service.hpp"

#include <algorithm>
#include <cmath>

#include "chain/abi.hpp"
#include "chain/address.hpp"
#include "logging.hpp"
#include "rpc/json_rpc_provider.hpp"

namespace quorvane::enrichment {
namespace {

// A two's-complement word as a signed 128-bit number; outside that range, 0.
__int128 word_to_i128(chain::WordView w) {
  // The top 16 bytes must all equal the sign fill and byte 16's top bit must match the sign, or
  // the value does not fit 128 bits; a word of all 0xff bytes decodes to -1.
  const bool negative = (w[0] & 0x80) != 0;
  const std::uint8_t fill = negative ? 0xff : 0x00;
  for (std::size_t i = 0; i < 16; ++i) {
    if (w[i] != fill) return 0;
  }
  if (((w[16] & 0x80) != 0) != negative) return 0;
  unsigned __int128 v = 0;
  for (std::size_t i = 16; i < 32; ++i) v = (v << 8) | w[i];
  return static_cast<__int128>(v);
}

std::optional<std::uint64_t> word_to_u64(chain::WordView w) {
  // Any nonzero byte in the top 24 means the value needs more than 64 bits.
  for (std::size_t i = 0; i < 24; ++i) {
    if (w[i] != 0) return std::nullopt;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 24; i < 32; ++i) v = (v << 8) | w[i];
  return v;
}

}  // namespace

ChainlinkPriceService::ChainlinkPriceService(std::vector<std::string> rpc_urls, chain::Address aggregator)
    : rpc_urls_(std::move(rpc_urls)), aggregator_(aggregator) {}

Result<rpc::EthProviderPtr> ChainlinkPriceService::client(std::size_t index) {
  // The injected-client constructor sets one URL, so only a service with no URLs gets this error.
  if (rpc_urls_.empty()) return ErrorReport("No RPC URLs configured for ChainlinkPriceService");
  if (clients_.size() <= index) clients_.resize(index + 1);
  if (clients_[index]) return clients_[index];
  rpc::ProviderOptions options;
  options.call_batch_wait = std::chrono::nanoseconds(0);
  auto provider = rpc::JsonRpcProvider::create(rpc_urls_[index], options);
  // A failed open leaves the slot empty, so the next request tries to open it again.
  if (!provider.ok()) return std::move(provider).error();
  clients_[index] = std::move(provider).value();
  return clients_[index];
}

asio::awaitable<Result<chain::Bytes>> ChainlinkPriceService::call(chain::Address to, chain::Bytes data,
                                                                  std::optional<std::uint64_t> block) {
  std::optional<ErrorReport> first_error;
  const std::size_t endpoints = std::max<std::size_t>(rpc_urls_.size(), clients_.size());
  // The loop makes at least one pass even with no URLs, so client(0) records the configuration
  // error and first_error is always set once the loop ends.
  for (std::size_t i = 0; i < std::max<std::size_t>(endpoints, 1); ++i) {
    auto provider = client(i);
    if (!provider.ok()) {
      if (!first_error) first_error = std::move(provider).error();
      continue;
    }
    auto answer = co_await (*provider)->call(to, data, block);
    if (answer.ok()) co_return answer;
    // Later failures are dropped, so the caller sees the error from the first endpoint that
    // failed.
    if (!first_error) first_error = std::move(answer).error();
  }
  co_return *first_error;
}

asio::awaitable<Result<std::uint8_t>> ChainlinkPriceService::get_decimals_any(chain::Address aggregator) {
  const std::string key = "decimals:" + chain::to_checksum(aggregator);
  if (auto cached = decimals_.get(key)) co_return *cached;
  auto asking = call(aggregator, chain::selector_call(0x313ce567), std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer.ok()) co_return std::move(answer).error();
  const auto word = chain::abi_word(*answer, 0);
  if (!word) co_return ErrorReport("decimals() answer too short");
  const std::uint8_t decimals = (*word)[31];
  decimals_.insert(key, decimals);
  co_return decimals;
}

asio::awaitable<Result<std::optional<std::pair<double, std::uint64_t>>>> ChainlinkPriceService::eth_usd_at_block(
    std::uint64_t block, std::optional<std::int64_t> timestamp) {
  using Price = std::optional<std::pair<double, std::uint64_t>>;
  // Only fresh positive prices are cached, so a block whose answer was stale or non-positive is
  // asked again each time.
  if (auto cached = prices_.get(block)) co_return Price(*cached);
  if (rpc_urls_.empty()) co_return ErrorReport("No RPC URLs configured for ChainlinkPriceService");
  auto decimals = co_await get_decimals_any(aggregator_);
  if (!decimals.ok()) co_return std::move(decimals).error();
  auto asking = call(aggregator_, chain::selector_call(0xfeaf968c), block);
  auto answer = co_await std::move(asking);
  if (!answer.ok()) co_return std::move(answer).error();
  // Words 1 and 3 hold the answer and updated_at, and the size test requires all five 32-byte
  // words (160 bytes).
  const auto answer_word = chain::abi_word(*answer, 1);
  const auto updated_word = chain::abi_word(*answer, 3);
  if (!answer_word || !updated_word || answer->size() < 160) {
    co_return ErrorReport("latestRoundData() answer of " + std::to_string(answer->size()) + " bytes does not decode");
  }
  // An updated_at beyond 64 bits reads as 0, which the staleness test below treats as old whenever
  // a timestamp above 86400 is given.
  const std::uint64_t updated_at = word_to_u64(*updated_word).value_or(0);
  // Compared as signed 64-bit numbers, the sum taken wider: a hostile updated_at
  // must not overflow into a fresh price.
  if (timestamp && static_cast<__int128>(static_cast<std::int64_t>(updated_at)) + kStalenessSeconds < *timestamp) {
    // Example: updated_at 1000 with ts 100000 gives 87400 < 100000, so the price is stale; with no
    // timestamp this check is skipped.
    log::chainlink_price_service().warn("Chainlink ETH/USD stale at block {} (updated_at {} < ts {})", block, updated_at,
                                        *timestamp);
    co_return Price{};
  }
  const __int128 raw = word_to_i128(*answer_word);
  // Zero, negative and out-of-range words (all decoded as 0 or below) give no price.
  if (raw <= 0) co_return Price{};
  // For example, a raw value of 250000000000 at 8 decimals gives 2500.0.
  const double price = static_cast<double>(raw) / std::pow(10.0, static_cast<double>(*decimals));
  prices_.insert(block, {price, updated_at});
  log::chainlink_price_service().debug("Aggregator {} price at block {} = {} (updated_at {})",
                                       chain::to_checksum(aggregator_), block, price, updated_at);
  co_return Price(std::make_pair(price, updated_at));
}

}  // namespace quorvane::enrichment
