/*
 * Produces mixed-case checksum text for addresses, takes an address out of an ABI word, and folds
 * or compares text by ASCII case only.
 */
#include "address.hpp"

#include <algorithm>

#include "hex.hpp"
#include "keccak.hpp"

namespace quorvane::chain {

// The loop expects a two-character prefix and 40 lower-case hex digits. A letter is upper-cased
// when its hash nibble is 8 or more; digit i takes nibble i from byte i/2, high half first.
std::string to_checksum(const Address& address) {
  std::string text = to_hex(address, true);
  // The hash is taken over the 40 lower-case digits without the prefix.
  const Hash32 hash = keccak256(std::string_view(text).substr(2));
  for (std::size_t i = 0; i < 40; ++i) {
    char& c = text[i + 2];
    if (c < 'a') continue;  // digits keep their form
    const std::uint8_t byte = hash[i / 2];
    const std::uint8_t hash_nibble = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0f);
    if (hash_nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

Address address_from_word(WordView word) {
  Address address{};
  // The address is the last 20 of the 32 bytes; the first 12 are dropped unchecked.
  std::copy(word.begin() + 12, word.end(), address.begin());
  return address;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only A–Z are folded, so any other byte must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quorvane::chain
