#pragma once
// What swaps need besides their logs, resolved for a run: the blocks (time,
// sender and recipient of each transaction), each pool's two tokens and the
// factory confirmed to have created it, each
// token's symbol and decimals, and the native token's USD price per block.
// Read in JSON-RPC batch arrays and Multicall3 bundles, cached for the run; a
// value the chain does not have (a reverted call) is absent, a value that could
// not be read fails the whole range rather than passing for absent.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "bulk/block_reader.hpp"
#include "endpoints/endpoint_pool.hpp"
#include "error.hpp"
#include "facts/network.hpp"
#include "facts/pool_origin.hpp"
#include "facts/token_reading.hpp"
#include "runtime/async_semaphore.hpp"
#include "swaps/row_facts.hpp"
#include "swaps/swap_row.hpp"

namespace quorvane::facts {

using swaps::RowFacts;
using swaps::TokenFacts;

namespace asio = boost::asio;

// The facts of one range's rows; rows[i] belongs to the i-th swap and points
// into the maps here.
struct RangeFacts {
  std::map<std::uint64_t, swaps::BlockInfo> blocks;
  std::map<chain::Address, std::pair<chain::Address, chain::Address>> pools;
  std::map<chain::Address, PoolOrigin> origins;
  // V4 pools by (PoolManager, pool id).
  std::map<std::pair<chain::Address, chain::Hash32>, swaps::PoolKey> v4_keys;
  std::map<chain::Address, std::shared_ptr<const TokenFacts>> tokens;
  std::map<std::uint64_t, double> prices;  // native token in USD, per block
  std::vector<RowFacts> rows;
};

class RunFacts {
 public:
  // `prices`: read the native/USD feed (when the network has one).
  RunFacts(std::shared_ptr<endpoints::EndpointPool> pool, NetworkAddresses network, bool prices,
           TokenReading reading = TokenReading::bulk());

  // The facts of `rows` (ascending by block); the error names what could not be read.
  asio::awaitable<Result<std::unique_ptr<RangeFacts>>> resolve(const std::vector<swaps::SwapRow>& rows);

  // What reads the run's blocks (how, and how many which way).
  bulk::BlockReader& block_reader() { return *blocks_; }

 private:
  std::shared_ptr<endpoints::EndpointPool> pool_;
  NetworkAddresses network_;
  bool prices_wanted_;
  TokenReading reading_;
  std::unique_ptr<bulk::BlockReader> blocks_;
  // Caches of the run, shared by its ranges; the mutex is never held across a request.
  std::mutex mutex_;
  std::map<chain::Address, std::pair<chain::Address, chain::Address>> pool_tokens_;
  std::map<chain::Address, PoolOrigin> pool_origins_;  // of the pools in pool_tokens_
  // Emitters whose token0()/token1() the chain does not answer (a revert is
  // final): not asked again in every range.
  std::set<chain::Address> tokenless_pools_;
  std::map<chain::Address, std::shared_ptr<const TokenFacts>> tokens_;
  std::map<std::pair<chain::Address, chain::Hash32>, swaps::PoolKey> v4_keys_;
  // Ids with swaps but no Initialize log up to them at an emitter that is not
  // the chain's PoolManager: nothing will ever give them a key.
  std::set<std::pair<chain::Address, chain::Hash32>> v4_keyless_;
  std::optional<chain::Address> pool_manager_;  // the preset's
  std::optional<std::uint8_t> feed_decimals_;
  // One V4 key lookup at a time: ranges in flight that meet the same new pool
  // wait for the first one's answer instead of each scanning the chain for it.
  std::shared_ptr<runtime::AsyncMutex> v4_lookup_ = runtime::AsyncMutex::create(1);
  // The native currency as a V4 pool names it (address zero): never read from the chain.
  std::shared_ptr<const TokenFacts> native_currency_;
};

}  // namespace quorvane::facts
