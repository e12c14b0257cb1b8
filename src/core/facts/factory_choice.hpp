#pragma once
// Which factories' pools a bulk run keeps: factory addresses, and the word
// "uniswap" for the chain preset's canonical Uniswap V2 and V3 factories and its
// V4 PoolManager.
#include <cstdint>
#include <string>
#include <vector>

#include "chain/bytes.hpp"
#include "error.hpp"

namespace quorvane::facts {

inline constexpr const char* kUniswapFactories = "uniswap";

// The canonical Uniswap factories of `chain_id`'s preset, its V4 PoolManager
// among them (none without a preset).
std::vector<chain::Address> canonical_factories(std::uint64_t chain_id);

// The set `entries` name on `chain_id`, without repeats; the error says which
// entry is no address, that none was given, or that the chain's preset has no
// canonical factories for "uniswap".
Result<std::vector<chain::Address>> choose_factories(const std::vector<std::string>& entries, std::uint64_t chain_id);

}  // namespace quorvane::facts
