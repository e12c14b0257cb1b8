#pragma once
// The facade every higher layer talks to for chain data. Thin: it parses text
// arguments, calls the provider pool and turns its error texts into error kinds.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/types.hpp"
#include "config.hpp"
#include "error.hpp"
#include "endpoints/rpc_orchestrator.hpp"
#include "stream_stats.hpp"
#include "token_metadata_service.hpp"

namespace quorvane::service {

namespace asio = boost::asio;

class QuorvaneService {
 public:
  // Connects the endpoints of `config` (see RpcOrchestrator::with_config).
  static asio::awaitable<QResult<QuorvaneService>> create(QuorvaneConfig config, rpc::ProviderFactory factory = {});

  asio::awaitable<QResult<std::uint64_t>> get_chain_id() const;
  asio::awaitable<QResult<std::uint64_t>> get_block_number() const;
  // The block's timestamp, or nothing when the node returns no such block.
  asio::awaitable<QResult<std::optional<std::uint64_t>>> get_block_timestamp(std::uint64_t block_number) const;
  // The transaction as the node reports it, or nothing for an unknown hash.
  asio::awaitable<QResult<std::optional<chain::Transaction>>> get_tx_details(std::string tx_hash) const;
  // Raw logs of the inclusive range, restricted to `address` when given.
  asio::awaitable<QResult<std::vector<chain::Log>>> get_logs(std::uint64_t from_block, std::uint64_t to_block,
                                                             std::optional<std::string> address) const;

  // The token's metadata with substitutes for missing values. `chunk_id` only labels
  // the failure log line ("WARMUP" logs it at debug level).
  asio::awaitable<QResult<TokenInfo>> get_token_metadata_with_chunk_id(std::string address, std::string chunk_id) const;
  // A pool's two tokens as checksummed text; nothing when the lookup fails.
  asio::awaitable<QResult<std::optional<std::pair<std::string, std::string>>>> get_pool_tokens(
      std::string pool_address) const;
  // Fills the token metadata cache with the chain's well-known tokens; never fails.
  asio::awaitable<void> warmup_streaming_session() const;

  const rpc::RpcOrchestrator& orchestrator() const { return orchestrator_; }
  const TokenMetadataService& token_metadata_service() const { return token_metadata_service_; }
  const QuorvaneConfig& config() const { return *config_; }
  StreamStats& stats() const { return *stats_; }
  rpc::LoadMetrics get_load_metrics() const { return orchestrator_.metrics().get_load_metrics(); }

 private:
  QuorvaneService(rpc::RpcOrchestrator orchestrator, std::shared_ptr<const QuorvaneConfig> config)
      : orchestrator_(std::move(orchestrator)),
        config_(std::move(config)),
        token_metadata_service_(
            TokenMetadataService::create(orchestrator_, config_->cache_size, config_->max_concurrent_requests)),
        stats_(std::make_shared<StreamStats>()) {}

  rpc::RpcOrchestrator orchestrator_;
  std::shared_ptr<const QuorvaneConfig> config_;
  TokenMetadataService token_metadata_service_;
  std::shared_ptr<StreamStats> stats_;
};

// Ethereum mainnet tokens the warmup fetches when no overrides are configured.
extern const char* const kMainnetWarmupTokens[4];

// "Invalid transaction hash: {text}" unless the text is 64 hex digits (0x optional).
QResult<chain::Hash32> parse_tx_hash(std::string_view text);

}  // namespace quorvane::service
