/*
 * Turns text arguments into chain types, forwards each request to the endpoint orchestrator or the
 * token metadata service, and converts their errors into QuorvaneError values. Parse failures
 * return before any network call and keep their own error, while failures from the orchestrator
 * are wrapped as the rpc kind. Results that may be absent, such as a block or transaction the node
 * does not know, pass through as empty optionals rather than errors.
 */
#include "quorvane_service.hpp"

#include "chain/hex.hpp"
#include "chain/address.hpp"
#include "logging.hpp"
#include "parse_address.hpp"
#include "pool_tokens.hpp"

namespace quorvane::service {

// Decodes the text into the 32-byte hash; any text that from_hex_exact rejects is reported with
// that text in the message.
QResult<chain::Hash32> parse_tx_hash(std::string_view text) {
  chain::Hash32 hash{};
  if (!chain::from_hex_exact(text, hash)) {
    return QuorvaneError::rpc("Invalid transaction hash: " + std::string(text));
  }
  return hash;
}

// The config is copied once into a shared pointer so that every copy of the service reads the same
// settings. The orchestrator is connected from the endpoint settings before the service is
// constructed, so a connection failure returns only an error.
asio::awaitable<QResult<QuorvaneService>> QuorvaneService::create(QuorvaneConfig config, rpc::ProviderFactory factory) {
  auto config_copy = std::make_shared<const QuorvaneConfig>(config);
  auto connecting = rpc::RpcOrchestrator::with_config(config.endpoint_settings(), std::move(factory));
  auto orchestrator = co_await std::move(connecting);
  if (!orchestrator.ok()) co_return QuorvaneError::rpc(std::move(orchestrator).error());
  co_return QuorvaneService(std::move(orchestrator).value(), std::move(config_copy));
}

asio::awaitable<QResult<std::uint64_t>> QuorvaneService::get_chain_id() const {
  auto result = co_await orchestrator_.get_chain_id();
  if (!result.ok()) co_return QuorvaneError::rpc(std::move(result).error());
  co_return *result;
}

asio::awaitable<QResult<std::uint64_t>> QuorvaneService::get_block_number() const {
  auto result = co_await orchestrator_.get_block_number();
  if (!result.ok()) co_return QuorvaneError::rpc(std::move(result).error());
  co_return *result;
}

asio::awaitable<QResult<std::optional<std::uint64_t>>> QuorvaneService::get_block_timestamp(
    std::uint64_t block_number) const {
  auto result = co_await orchestrator_.get_block_by_number(block_number);
  if (!result.ok()) co_return QuorvaneError::rpc(std::move(result).error());
  // A successful call that found no block maps to an empty optional, distinct from an error.
  if (!result->has_value()) co_return std::optional<std::uint64_t>{};
  co_return std::optional<std::uint64_t>((*result)->timestamp);
}

asio::awaitable<QResult<std::optional<chain::Transaction>>> QuorvaneService::get_tx_details(std::string tx_hash) const {
  auto hash = parse_tx_hash(tx_hash);
  // A malformed hash is returned as parse_tx_hash made it, without the rpc wrapping.
  if (!hash.ok()) co_return std::move(hash).error();
  auto result = co_await orchestrator_.get_transaction_by_hash(*hash);
  if (!result.ok()) co_return QuorvaneError::rpc(std::move(result).error());
  co_return std::move(result).value();
}

asio::awaitable<QResult<std::vector<chain::Log>>> QuorvaneService::get_logs(std::uint64_t from_block,
                                                                            std::uint64_t to_block,
                                                                            std::optional<std::string> address) const {
  chain::LogFilter filter;
  filter.from_block = from_block;
  filter.to_block = to_block;
  // Without an address the filter leaves its address unset, so logs from every contract in the
  // range are requested.
  if (address) {
    auto parsed = parse_address(*address);
    if (!parsed.ok()) co_return std::move(parsed).error();
    filter.address = *parsed;
  }
  auto result = co_await orchestrator_.get_logs(std::move(filter));
  if (!result.ok()) co_return QuorvaneError::rpc(std::move(result).error());
  co_return std::move(result).value();
}

}  // namespace quorvane::service

namespace quorvane::service {

asio::awaitable<QResult<TokenInfo>> QuorvaneService::get_token_metadata_with_chunk_id(std::string address,
                                                                                       std::string chunk_id) const {
  auto parsed = parse_address(address);
  if (!parsed.ok()) co_return std::move(parsed).error();
  auto result = co_await token_metadata_service_.get_token_metadata(*parsed);
  if (result.ok()) co_return TokenInfo::from(*result);
  // Only the level of the failure log depends on chunk_id; the returned error is the same either
  // way.
  if (chunk_id == "WARMUP") {
    log::service().debug("[Warmup] Token metadata failed for {} (chunk {}): {}", address, chunk_id,
                         result.error().message());
  } else {
    log::service().error("🚨 Token metadata failed for {} (chunk {}): {}", address, chunk_id, result.error().message());
  }
  co_return QuorvaneError::rpc(std::move(result).error());
}

asio::awaitable<QResult<std::optional<std::pair<std::string, std::string>>>> QuorvaneService::get_pool_tokens(
    std::string pool_address) const {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  auto parsed = parse_address(pool_address);
  if (!parsed.ok()) co_return std::move(parsed).error();
  auto tokens = co_await lookup_pool_tokens(orchestrator_, *parsed);
  // A failed lookup becomes an empty optional, while a malformed address is still an error, so
  // callers can tell the two apart.
  if (!tokens.ok()) co_return Pair{};
  co_return Pair(std::make_pair(chain::to_checksum(tokens->first), chain::to_checksum(tokens->second)));
}

}  // namespace quorvane::service
