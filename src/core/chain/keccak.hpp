#pragma once
#include <string_view>

#include "bytes.hpp"

namespace quorvane::chain {

// Ethereum's Keccak-256 (the original padding, not NIST SHA3-256).
Hash32 keccak256(ByteView data);
Hash32 keccak256(std::string_view text);

}  // namespace quorvane::chain
