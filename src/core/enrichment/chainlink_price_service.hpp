#pragma once
// The native token's USD price from a Chainlink aggregator, read at a given block
// through JSON-RPC clients of its own (no racing, no retries): the first
// endpoint, and the next ones in order where it fails.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/bytes.hpp"
#include "error.hpp"
#include "rpc/eth_provider.hpp"
#include "runtime/bounded_cache.hpp"

namespace quorvane::enrichment {

namespace asio = boost::asio;

class ChainlinkPriceService {
 public:
  ChainlinkPriceService(std::vector<std::string> rpc_urls, chain::Address aggregator);
  // Over a given connection (tests put in-process endpoints here).
  ChainlinkPriceService(rpc::EthProviderPtr client, chain::Address aggregator)
      : rpc_urls_{"injected"}, aggregator_(aggregator), clients_{std::move(client)} {}

  // (dollars per native token, updated_at), or nothing for a stale, zero or negative
  // answer. Fresh answers are remembered per block.
  asio::awaitable<Result<std::optional<std::pair<double, std::uint64_t>>>> eth_usd_at_block(
      std::uint64_t block, std::optional<std::int64_t> timestamp);
  asio::awaitable<Result<std::uint8_t>> get_decimals_any(chain::Address aggregator);

  static constexpr std::int64_t kStalenessSeconds = 86400;

 private:
  Result<rpc::EthProviderPtr> client(std::size_t index);
  // eth_call on the first endpoint that answers it: a lagging or failing first
  // endpoint must not leave every swap it cannot price without a value.
  asio::awaitable<Result<chain::Bytes>> call(chain::Address to, chain::Bytes data, std::optional<std::uint64_t> block);

  std::vector<std::string> rpc_urls_;
  chain::Address aggregator_;
  std::vector<rpc::EthProviderPtr> clients_;  // by endpoint, opened when first needed
  runtime::BoundedCache<std::uint64_t, std::pair<double, std::uint64_t>> prices_{1024};
  runtime::BoundedCache<std::string, std::uint8_t> decimals_{4};
};

}  // namespace quorvane::enrichment
