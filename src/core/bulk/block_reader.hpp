#pragma once
// The blocks a range's swaps are in, with what their rows need: time, hash and
// the sender and recipient of every swap transaction. Each block is read the
// cheapest way (see fetch_choice.hpp): whole, or its header and the swap
// transactions by hash, or its header and receipts; arrays are kept small so
// that several are in flight at once. Every swap transaction must come back
// and sit in the block its log names, else the read fails.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bulk/fetch_choice.hpp"
#include "endpoints/endpoint_pool.hpp"
#include "error.hpp"
#include "runtime/watch.hpp"
#include "swaps/row_facts.hpp"
#include "swaps/swap_row.hpp"

namespace quorvane::bulk {

namespace asio = boost::asio;

// Blocks read each way so far.
struct BlockReadCounts {
  std::atomic<std::uint64_t> whole{0};
  std::atomic<std::uint64_t> by_hash{0};
  std::atomic<std::uint64_t> receipts{0};
};

class BlockReader {
 public:
  explicit BlockReader(std::shared_ptr<endpoints::EndpointPool> pool, FetchCosts costs = {})
      : pool_(std::move(pool)), choice_(costs), probed_(std::make_shared<runtime::WatchState<bool>>(false)) {}

  // The blocks of `rows` (ascending by block); the error names what did not read.
  asio::awaitable<Result<std::map<std::uint64_t, swaps::BlockInfo>>> read(const std::vector<swaps::SwapRow>& rows);

  const BlockReadCounts& counts() const { return counts_; }
  // Every block read this way instead of the cheapest (Receipts still falls
  // back to Transactions where no endpoint answers them); nothing: the cheapest.
  void always(std::optional<BlockWay> way) { forced_ = way; }

 private:
  std::shared_ptr<endpoints::EndpointPool> pool_;
  FetchChoice choice_;
  BlockReadCounts counts_;
  std::optional<BlockWay> forced_;
  // The run's first read learns how busy its blocks are; reads that start
  // meanwhile wait for it rather than guess (a guess reads dense blocks twice).
  std::mutex probe_mutex_;  // never held across a wait
  bool probing_ = false;
  std::shared_ptr<runtime::WatchState<bool>> probed_;
};

}  // namespace quorvane::bulk
