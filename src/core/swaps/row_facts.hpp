#pragma once
// What a run learned about a swap's surroundings, looked up per row when its
// columns are written: the block, the pool's tokens and factory, and the price feed.
#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "chain/bytes.hpp"

namespace quorvane::swaps {

struct TxParties {
  chain::Hash32 hash{};
  chain::Address from{};
  std::optional<chain::Address> to;  // absent for a contract creation
};

struct BlockInfo {
  std::uint64_t number = 0;
  std::int64_t timestamp = 0;
  // Which block of that number the facts are of: absent where the answer lacks them.
  std::optional<chain::Hash32> hash;
  std::optional<chain::Hash32> parent_hash;
  std::vector<TxParties> transactions;  // sorted by hash

  const TxParties* find(const chain::Hash32& hash) const;
};


struct TokenFacts {
  chain::Address address{};
  std::string checksum;
  // Each absent where the token does not answer it (or answers nonsense).
  std::optional<std::string> symbol;
  std::optional<std::uint8_t> decimals;
  // The chain's native currency (a V4 currency of address zero), valued like
  // the wrapped native token.
  bool native_currency = false;
};

// A V4 pool's key, as its Initialize log gives it (and as its id hashes).
struct PoolKey {
  chain::Address currency0{};
  chain::Address currency1{};
  std::uint32_t fee = 0;  // the key's fee; the dynamic-fee flag when a hook sets it
  std::int32_t tick_spacing = 0;
  chain::Address hooks{};

  bool operator==(const PoolKey&) const = default;
};

struct RowFacts {
  const BlockInfo* block = nullptr;  // null when the block is not known
  const TokenFacts* token0 = nullptr;      // both null when the pool has no tokens to tell
  const TokenFacts* token1 = nullptr;
  std::optional<double> native_usd;  // a fresh feed price at the row's block
  // The factory that created the pool, confirmed both ways; null when unconfirmed.
  const chain::Address* pool_factory = nullptr;
  const PoolKey* v4_key = nullptr;   // V4 rows: their pool's key
};

}  // namespace quorvane::swaps
