/*
 * Turns address text into a chain::Address, and every rejection gives the same invalid-address
 * error quoting the whole input.
 */
#include "parse_address.hpp"

#include <string>

#include "chain/hex.hpp"

namespace quorvane {

QResult<chain::Address> parse_address(std::string_view text) {
  auto fail = [&] { return QuorvaneError::invalid_address("Invalid address format: " + std::string(text)); };
  if (text.size() % 2 != 0) return fail();
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  // Only a lower-case prefix is stripped, so "0X" followed by 40 digits stays 42 characters long
  // and fails here.
  if (digits.size() != 40) return fail();
  chain::Address address{};
  // from_hex_exact would also take "0X"; the digits here are already bare.
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return fail();
  }
  if (!chain::from_hex_exact(digits, address)) return fail();
  return address;
}

}  // namespace quorvane
