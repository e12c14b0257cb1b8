#pragma once
// The bulk path: every swap of a block range as Arrow batches in ascending
// (block, log index) order, as fast as the endpoints answer. Ranges are sized from
// the log density and split on provider limits; blocks, pool tokens, token
// metadata and prices come in JSON-RPC batch arrays and Multicall3 bundles, with
// caches for the whole run.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "endpoints/endpoint_pool.hpp"
#include "error.hpp"
#include "runs/delivered_chain.hpp"
#include "stream/batch_stream.hpp"
#include "stream/stream_item.hpp"

namespace quorvane::bulk {

namespace asio = boost::asio;

struct BulkRequest {
  // http(s) endpoints read; ws(s) ones, when following, announce new heads.
  std::vector<std::string> rpc_urls;
  std::uint64_t from_block = 0;
  std::optional<std::uint64_t> to_block;  // nothing: the head less `confirmations`
  std::uint64_t confirmations = 0;
  // Stay at the node's `finalized` block instead (`confirmations` unused).
  bool finalized = false;
  std::vector<std::string> protocols = {"uniswap_v2", "uniswap_v3", "uniswap_v4"};
  std::optional<std::vector<std::string>> pools;
  bool enrich_timestamps = true;
  bool enrich_usd = true;
  std::optional<std::vector<std::string>> routers;
  // Only swaps of pools these factories are confirmed to have created:
  // addresses, or "uniswap" for the chain preset's canonical factories.
  std::optional<std::vector<std::string>> factories;
  // The chain's wrapped native token, price feed and stablecoins, where they
  // are not mainnet's.
  std::optional<NetworkOverrides> network_overrides;
  // The chain the endpoints must serve (those on another are left out); nothing:
  // the chain most of them report.
  std::optional<std::uint64_t> chain_id;
  std::uint64_t max_concurrency = 16;   // requests in flight per endpoint, at most
  std::uint64_t target_logs = 5000;     // logs per eth_getLogs answer aimed at
  std::uint64_t initial_blocks = 100;   // blocks of the first eth_getLogs
  std::uint64_t max_blocks = 100000;    // blocks of any eth_getLogs, at most
  std::uint64_t ranges_ahead = 8;       // ranges worked on at once (memory stays flat)
  double request_timeout = 30.0;        // seconds
  // After `to_block` (the head less `confirmations` when not given), keep
  // delivering new blocks as the head moves, and notice reorganisations of
  // the last `keep_blocks` blocks delivered.
  bool follow = false;
  double poll_interval = 2.0;           // seconds between looks at the head
  std::uint64_t keep_blocks = 64;
  // After each range, a Checkpoint item saying how far delivery got.
  bool checkpoints = false;
  // How blocks are read for their time and parties: "auto" (the cheapest way
  // per block), "whole", "by_hash" (header and swap transactions) or "receipts"
  // (header and receipts).
  std::string block_reads = "auto";
};

// Counters of a run, readable while it goes.
struct BulkStats {
  std::atomic<std::uint64_t> http_requests{0};
  std::atomic<std::uint64_t> logs{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> ranges{0};
  std::atomic<std::uint64_t> splits{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> overloads{0};
  std::atomic<std::uint64_t> known_limit{0};  // blocks; 0 while no provider said
  // Answer bodies as received and once inflated (final once done).
  std::atomic<std::uint64_t> bytes_wire{0};
  std::atomic<std::uint64_t> bytes_inflated{0};
  // JSON-RPC calls made, and blocks read whole, as header and swap
  // transactions, and as header and receipts (final once done).
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> blocks_whole{0};
  std::atomic<std::uint64_t> blocks_by_hash{0};
  std::atomic<std::uint64_t> blocks_receipts{0};
  std::atomic<std::uint64_t> reorgs{0};       // reorganisations reported
  std::atomic<std::uint64_t> reorg_blocks{0};  // delivered blocks they replaced, in all
  std::atomic<std::uint64_t> reorg_depth_max{0};
  std::atomic<std::uint64_t> delivered_to{0};  // the highest block delivered (following runs)
  std::atomic<std::uint64_t> head{0};          // the chain's head, as last read
  // Following: since when (Unix seconds) a block the stream may deliver has
  // waited for it; 0 while it is caught up.
  std::atomic<double> behind_since{0};
  std::atomic<std::uint64_t> heads_pushed{0};  // heads announced over WebSocket
  std::atomic<bool> done{false};

  // Each endpoint's counters (its URL as shown), fixed once the run starts.
  struct Endpoint {
    std::string url;
    std::shared_ptr<const endpoints::EndpointCounters> counters;
  };
  std::vector<Endpoint> endpoints;
};

struct BulkStream {
  stream::StreamQueuePtr queue;
  std::shared_ptr<BulkStats> stats;
};

// Checks the request, connects the endpoints, and starts the run in the
// background; items arrive on the queue, which closes at the end.
asio::awaitable<Result<BulkStream, stream::EntryError>> start_bulk(BulkRequest request);

// The chain the endpoints serve, by majority (a tie goes to the earliest), and
// the highest head any endpoint on it reports.
struct ChainView {
  std::uint64_t chain_id = 0;
  std::uint64_t head = 0;
};
asio::awaitable<Result<ChainView>> settle_chain(std::vector<std::string> rpc_urls, double request_timeout);

// The headers of `numbers` on the chain `chain_id` (nothing for a block no
// endpoint knows), read once: what a dataset checks its partitions against.
asio::awaitable<Result<std::vector<std::optional<runs::BlockHeader>>>> read_block_headers(
    std::vector<std::string> rpc_urls, std::vector<std::uint64_t> numbers, double request_timeout,
    std::optional<std::uint64_t> chain_id);

}  // namespace quorvane::bulk
