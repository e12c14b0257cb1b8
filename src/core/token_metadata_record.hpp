#pragma once
// A token's metadata record. Kept at the bottom with the swap record: decoders,
// the service and the enrichers all pass it along.
#include <cstdint>
#include <optional>
#include <string>

#include "chain/bytes.hpp"

namespace quorvane::service {

// A token's ERC-20 metadata as fetched; symbol and decimals are always present in a
// fetched record, the name may be missing.
struct TokenMetadata {
  std::optional<std::string> name;
  std::optional<std::string> symbol;
  chain::Address address{};
  std::optional<std::uint8_t> decimals;
};

// The service-level record, with substitutes for missing values.
struct TokenInfo {
  std::string name;
  std::string symbol;
  std::uint8_t decimals = 18;

  static TokenInfo from(const TokenMetadata& m) {
    return {m.name.value_or("Unknown"), m.symbol.value_or("???"), m.decimals.value_or(18)};
  }
};

}  // namespace quorvane::service
