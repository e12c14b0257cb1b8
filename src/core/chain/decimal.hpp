#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::chain {

// The exact value digits / 10^decimals rounded to the nearest double, as parsing
// its decimal text would (never a division of two doubles). `digits` must be
// base-10 digits only; decimals above 77 give nothing.
std::optional<double> scaled_decimal(std::string_view digits, std::uint32_t decimals);

}  // namespace quorvane::chain
