#pragma once
// What a run learned about a swap's surroundings, looked up per row when its
// columns are written: the block, the pool's tokens and the price feed.
#include <cstdint>
#include <optional>
#include <string>

#include "bulk/chain_reads.hpp"
#include "chain/bytes.hpp"

namespace quorvane::facts {

struct TokenFacts {
  chain::Address address{};
  std::string checksum;
  // Each absent where the token does not answer it (or answers nonsense).
  std::optional<std::string> symbol;
  std::optional<std::uint8_t> decimals;
};

struct RowFacts {
  const bulk::BlockInfo* block = nullptr;  // null when the block is not known
  const TokenFacts* token0 = nullptr;      // both null when the pool has no tokens to tell
  const TokenFacts* token1 = nullptr;
  std::optional<double> native_usd;  // a fresh feed price at the row's block
};

}  // namespace quorvane::facts
