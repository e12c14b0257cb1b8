#pragma once
// Plain byte containers shared by everything that touches chain data.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::chain {

using Bytes = std::vector<std::uint8_t>;
using Address = std::array<std::uint8_t, 20>;
using Hash32 = std::array<std::uint8_t, 32>;
using Word = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;
using WordView = std::span<const std::uint8_t, 32>;

}  // namespace quorvane::chain
