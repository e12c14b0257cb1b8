#pragma once
// 256-bit ABI words as numbers and as base-10 text.
#include <boost/multiprecision/cpp_int.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace quorvane::chain {

using U256 = boost::multiprecision::uint256_t;
// Signed-magnitude, so two's-complement words are decoded by hand (word_to_i256).
using I256 = boost::multiprecision::int256_t;

U256 word_to_u256(WordView word);
// Reads the word as two's-complement signed 256-bit.
I256 word_to_i256(WordView word);

bool word_is_zero(WordView word);
bool word_is_negative(WordView word);
// Two's-complement negation on 256 bits; the most negative value maps to itself.
Word negate_word(WordView word);

// Base-10 text held in place, for hot paths that copy the text on anyway.
class WordText {
 public:
  std::string_view view() const { return {buf_ + start_, sizeof buf_ - start_}; }
  std::string str() const { return std::string(view()); }

 private:
  friend WordText unsigned_word_text(WordView word);
  friend WordText signed_word_text(WordView word);
  char buf_[80];  // 78 digits and a sign at most
  std::uint8_t start_ = sizeof buf_;
};
WordText unsigned_word_text(WordView word);
WordText signed_word_text(WordView word);

// Base-10 digits without sign, separators or leading zeros ("0" for zero).
std::string word_to_unsigned_text(WordView word);
// Two's-complement signed base-10 text with a leading "-" when negative.
std::string word_to_signed_text(WordView word);
std::string u256_to_text(const U256& value);

// Unsigned base-10 digits only (no sign, no white space); nothing on overflow.
std::optional<U256> parse_u256_decimal(std::string_view text);
// An optional "+" or "-" then digits, within [-2^255, 2^255 - 1].
std::optional<I256> parse_i256_decimal(std::string_view text);

}  // namespace quorvane::chain
