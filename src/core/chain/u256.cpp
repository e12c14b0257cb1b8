#include "u256.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace quorvane::chain {
namespace {

// Limbs, least significant first.
using Limbs = std::array<std::uint64_t, 4>;

Limbs to_limbs(WordView word) {
  Limbs limbs{};
  for (int limb = 0; limb < 4; ++limb) {
    std::uint64_t v = 0;
    const std::size_t base = static_cast<std::size_t>(3 - limb) * 8;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | word[base + i];
    limbs[static_cast<std::size_t>(limb)] = v;
  }
  return limbs;
}

// Hand-rolled because this runs for every amount of every decoded log, and
// cpp_int's generic conversion to text is several times slower.
std::string limbs_to_text(Limbs limbs) {
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ull;  // 10^19
  char buf[80];
  // Most amounts fit in 64 bits: one native conversion.
  if ((limbs[1] | limbs[2] | limbs[3]) == 0) {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, limbs[0]);
    return std::string(buf, end);
  }
  int pos = 80;
  auto nonzero = [&] { return limbs[0] | limbs[1] | limbs[2] | limbs[3]; };
  if (!nonzero()) return "0";
  while (nonzero()) {
    unsigned __int128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      const unsigned __int128 cur = (rem << 64) | limbs[static_cast<std::size_t>(i)];
      limbs[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    std::uint64_t chunk = static_cast<std::uint64_t>(rem);
    const bool last = !nonzero();
    for (int d = 0; d < 19; ++d) {
      if (last && chunk == 0) break;
      buf[--pos] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  return std::string(buf + pos, buf + 80);
}

std::optional<U256> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  U256 value = 0;
  const U256 max_div10 = (std::numeric_limits<U256>::max)() / 10;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (value > max_div10) return std::nullopt;
    value *= 10;
    if (value > (std::numeric_limits<U256>::max)() - d) return std::nullopt;
    value += d;
  }
  return value;
}

}  // namespace

U256 word_to_u256(WordView word) {
  U256 value = 0;
  boost::multiprecision::import_bits(value, word.begin(), word.end(), 8, true);
  return value;
}

bool word_is_zero(WordView word) {
  return std::all_of(word.begin(), word.end(), [](std::uint8_t b) { return b == 0; });
}

bool word_is_negative(WordView word) { return (word[0] & 0x80) != 0; }

Word negate_word(WordView word) {
  Word out{};
  unsigned carry = 1;
  for (int i = 31; i >= 0; --i) {
    const unsigned v = static_cast<unsigned>(static_cast<std::uint8_t>(~word[static_cast<std::size_t>(i)])) + carry;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    carry = v >> 8;
  }
  return out;
}

I256 word_to_i256(WordView word) {
  if (!word_is_negative(word)) return I256(word_to_u256(word));
  const Word magnitude = negate_word(word);
  // For -2^255 the negation is itself, read unsigned as 2^255: still the right magnitude.
  return -I256(word_to_u256(magnitude));
}

std::string word_to_unsigned_text(WordView word) { return limbs_to_text(to_limbs(word)); }

std::string word_to_signed_text(WordView word) {
  if (!word_is_negative(word)) return word_to_unsigned_text(word);
  const Word magnitude = negate_word(word);
  return "-" + limbs_to_text(to_limbs(magnitude));
}

std::string u256_to_text(const U256& value) {
  Word word{};
  boost::multiprecision::export_bits(value, word.rbegin(), 8, false);
  return word_to_unsigned_text(word);
}

std::optional<U256> parse_u256_decimal(std::string_view text) { return parse_digits(text); }

std::optional<I256> parse_i256_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  const U256 limit = U256(1) << 255;
  if (negative ? *magnitude > limit : *magnitude >= limit) return std::nullopt;
  return negative ? -I256(*magnitude) : I256(*magnitude);
}

}  // namespace quorvane::chain
