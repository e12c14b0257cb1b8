#include "decimal.hpp"

#include <charconv>
#include <string>

namespace quorvane::chain {

std::optional<double> scaled_decimal(std::string_view digits, std::uint32_t decimals) {
  if (digits.empty() || decimals > 77) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string text(digits);
  text += "e-";
  text += std::to_string(decimals);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quorvane::chain
