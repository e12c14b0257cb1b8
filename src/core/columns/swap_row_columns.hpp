#pragma once
// Swap rows and their facts straight into the 28 Arrow columns of the swap
// layout, with the values the per-record rules give them (the same rules the
// specified stream's enrichers apply).
#include <optional>
#include <string>
#include <vector>

#include "swaps/row_facts.hpp"
#include "swaps/swap_row.hpp"
#include "error.hpp"
#include "facts/network.hpp"
#include "columns/arrow_batch.hpp"

namespace quorvane::columns {

struct ColumnOptions {
  bool timestamps = true;  // block_timestamp filled
  bool usd = true;         // value_usd and value_usd_method filled
  // Only swaps whose transaction went to one of these (any letter case).
  std::optional<std::vector<std::string>> routers;
  // Which tokens value a swap; the bulk surface's Ethereum unless said otherwise.
  facts::NetworkAddresses network = facts::NetworkAddresses::resolve_bulk(1, std::nullopt);
  // Only swaps of pools one of these factories is confirmed to have created.
  std::optional<std::vector<chain::Address>> factories;
};

// The bulk batches' fields: the swap-event layout's 28, then
//   block_hash    (Utf8, nullable)  the hash of the block the row's facts are of;
//   pool_factory  (Utf8, nullable)  the factory that created the pool, confirmed
//                                   both ways (null when unconfirmed, and then
//                                   the row has no USD value).
//   pool_id     (Utf8, nullable)  a V4 pool's id (pool_address is its PoolManager), null for V2/V3;
//   hooks       (Utf8, nullable)  a V4 pool's hooks contract (the zero address for none), null for V2/V3;
//   fee         (UInt32, nullable) the fee a V4 swap paid, in hundredths of a bip, null for V2/V3.
BatchLayout bulk_layout();

// One batch of `rows` (facts[i] belongs to rows[i]), rows the router filter
// keeps, in the given order, in the bulk layout.
Result<RecordBatch> write_columns(const std::vector<swaps::SwapRow>& rows, const std::vector<swaps::RowFacts>& facts,
                                  const ColumnOptions& options);

}  // namespace quorvane::columns
