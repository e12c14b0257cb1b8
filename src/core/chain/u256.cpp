#include "u256.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvane::chain {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of a big-endian word ending at `end`; returns where they start.
// The digits of `v` written backwards ending at `pos`, two at a time from the
// table; where they start.
char* write_u64_digits(std::uint64_t v, char* pos) {
  while (v >= 100) {
    pos -= 2;
    std::memcpy(pos, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    pos -= 2;
    std::memcpy(pos, kDigitPairs + 2 * v, 2);
  } else {
    *--pos = static_cast<char>('0' + v);
  }
  return pos;
}

// Hand-rolled because this runs for every amount of every decoded log: the word is
// split into 32-bit limbs and divided by 10^9, which compilers turn into
// multiplications, where 128-bit division would call into libgcc every step.
char* write_digits(WordView word, char* end) {
  std::uint32_t limbs[8];  // most significant first
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t* b = word.data() + 4 * i;
    limbs[i] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  std::size_t first = 0;
  while (first < 8 && limbs[first] == 0) ++first;
  char* pos = end;
  if (first >= 6) {  // fits in 64 bits
    return write_u64_digits(first == 8 ? 0 : (first == 7 ? limbs[7] : (std::uint64_t{limbs[6]} << 32) | limbs[7]), pos);
  }
  constexpr std::uint64_t kChunk = 1'000'000'000;
  while (first < 8) {
    std::uint64_t rem = 0;
    for (std::size_t i = first; i < 8; ++i) {
      const std::uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    while (first < 8 && limbs[first] == 0) ++first;
    auto chunk = static_cast<std::uint32_t>(rem);
    if (first == 8) return write_u64_digits(chunk, pos);  // the leading group: no zero padding
    // Two digits a step from a table, then the ninth.
    for (int d = 0; d < 4; ++d) {
      pos -= 2;
      std::memcpy(pos, kDigitPairs + 2 * (chunk % 100), 2);
      chunk /= 100;
    }
    *--pos = static_cast<char>('0' + chunk);
  }
  return pos;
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

namespace {

// The word as four 64-bit limbs, least significant first (compilers make each a
// load and a byte swap): these run for every amount of every decoded log.
void load_limbs(WordView word, std::uint64_t limbs[4]) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* b = word.data() + 24 - 8 * i;
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) v = v << 8 | b[j];
    limbs[i] = v;
  }
}

void store_limbs(const std::uint64_t limbs[4], Word& word) {
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint8_t* b = word.data() + 24 - 8 * i;
    for (std::size_t j = 0; j < 8; ++j) b[j] = static_cast<std::uint8_t>(limbs[i] >> (56 - 8 * j));
  }
}

}  // namespace

bool word_is_zero(WordView word) {
  std::uint64_t limbs[4];
  load_limbs(word, limbs);
  return (limbs[0] | limbs[1] | limbs[2] | limbs[3]) == 0;
}

bool word_is_negative(WordView word) { return (word[0] & 0x80) != 0; }

Word negate_word(WordView word) {
  std::uint64_t limbs[4];
  load_limbs(word, limbs);
  std::uint64_t carry = 1;
  for (auto& limb : limbs) {
    const bool zero = limb == 0;
    limb = ~limb + carry;
    carry &= zero ? 1 : 0;
  }
  Word out;
  store_limbs(limbs, out);
  return out;
}

I256 word_to_i256(WordView word) {
  if (!word_is_negative(word)) return I256(word_to_u256(word));
  const Word magnitude = negate_word(word);
  // For -2^255 the negation is itself, read unsigned as 2^255: still the right magnitude.
  return -I256(word_to_u256(magnitude));
}

WordText unsigned_word_text(WordView word) {
  WordText text;
  text.start_ = static_cast<std::uint8_t>(write_digits(word, text.buf_ + sizeof text.buf_) - text.buf_);
  return text;
}

WordText signed_word_text(WordView word) {
  if (!word_is_negative(word)) return unsigned_word_text(word);
  WordText text;
  // For -2^255 the negation is itself, read unsigned as 2^255: still the right magnitude.
  const Word magnitude = negate_word(word);
  char* pos = write_digits(magnitude, text.buf_ + sizeof text.buf_);
  *--pos = '-';
  text.start_ = static_cast<std::uint8_t>(pos - text.buf_);
  return text;
}

std::string word_to_unsigned_text(WordView word) { return unsigned_word_text(word).str(); }

std::string word_to_signed_text(WordView word) { return signed_word_text(word).str(); }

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
