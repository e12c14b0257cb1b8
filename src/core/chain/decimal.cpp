#include "decimal.hpp"

#include <charconv>
#include <cstring>
#include <string>

namespace quorvane::chain {

std::optional<double> scaled_decimal(std::string_view digits, std::uint32_t decimals) {
  if (digits.empty() || decimals > 77) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // On the stack: this runs twice a row on the bulk path.
  char stack_text[96];
  std::string long_text;  // digits with many leading zeros, say
  char* text = stack_text;
  if (digits.size() > sizeof stack_text - 4) {
    long_text.resize(digits.size() + 4);
    text = long_text.data();
  }
  std::memcpy(text, digits.data(), digits.size());
  char* end_of_text = text + digits.size();
  *end_of_text++ = 'e';
  *end_of_text++ = '-';
  if (decimals >= 10) *end_of_text++ = static_cast<char>('0' + decimals / 10);
  *end_of_text++ = static_cast<char>('0' + decimals % 10);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text, end_of_text, value);
  if (ec != std::errc() || end != end_of_text) return std::nullopt;
  return value;
}

}  // namespace quorvane::chain
