#pragma once
// A swap as decoded from its log: fixed-size values only (no maps, no optional
// strings), decoded straight from logs and turned into text only when the Arrow
// columns are written.
#include <cstdint>
#include <vector>

#include "chain/types.hpp"

namespace quorvane::swaps {

enum class Protocol : std::uint8_t { UniswapV2, UniswapV3, UniswapV4 };

struct SwapRow {
  std::uint64_t block = 0;
  std::uint64_t log_index = 0;
  chain::Hash32 tx_hash{};
  chain::Address pool{};  // V4: the PoolManager that emitted the log
  chain::Address sender{};
  chain::Address recipient{};  // V4 logs name none: left zero
  // The amount that went in (sold) and the one that came out (bought), as words:
  // V2 unsigned; V3 signed, `bought` already negated; V4 signed, `sold` already negated.
  chain::Word sold{};
  chain::Word bought{};
  Protocol protocol = Protocol::UniswapV2;
  // Which side token0 is on for the direction columns.
  bool token0_sold = false;
  // V4 only: the pool's id within its PoolManager, and the fee the swap paid
  // (hundredths of a bip).
  std::uint32_t fee = 0;
  chain::Hash32 pool_id{};

  bool operator==(const SwapRow&) const = default;
};

// The fields of a V2, V3 or V4 Swap log with `topic_count` topics (the first three,
// or as many as there are, at `topics`) and `data_size` bytes of data at `data`,
// into `row` (its position fields left alone); false for any other log.
bool swap_fields(std::size_t topic_count, const chain::Hash32* topics, std::size_t data_size, const std::uint8_t* data,
                 SwapRow& row);

// Swap rows of the V2, V3 and V4 Swap logs among `logs` (others skipped, as the
// record decoders of the streams skip them), appended to `out` in log order.
void decode_swaps(const std::vector<chain::Log>& logs, std::vector<SwapRow>& out);

// Ascending (block, log index), one row per (transaction, log index).
void order_and_dedupe(std::vector<SwapRow>& rows);

}  // namespace quorvane::swaps
