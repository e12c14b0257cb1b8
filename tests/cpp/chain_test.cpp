/*
 * Exercises the chain helpers: Keccak digests and event topics, checksummed address text and its
 * cache, 32-byte words read as unsigned and two's-complement decimal text, word negation,
 * U256/I256 decimal parsing, ABI string decoding and hex text parsing. Two local helpers,
 * word_from_hex and repeat, let each table row spell a 64-digit word compactly, for example
 * repeat("00", 31) + "01" for the word holding 1. Each test builds its own inputs. The only state
 * carried between calls is the checksum cache, which one test deliberately overfills.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "chain/abi.hpp"
#include "chain/address.hpp"
#include "chain/checksum_cache.hpp"
#include "chain/hex.hpp"
#include "chain/keccak.hpp"
#include "chain/topics.hpp"
#include "chain/u256.hpp"

using namespace quorvane::chain;

namespace {

// Parses exactly one 32-byte word from bare hex digits. A refused row is reported with its digits
// as a non-fatal failure, so the table loop that called it goes on to the remaining rows.
Word word_from_hex(const std::string& digits) {
  Word w{};
  EXPECT_TRUE(from_hex_exact(digits, w)) << digits;
  return w;
}

// Concatenates n copies of s, and n of zero or less gives an empty string. Most words here are
// written as a repeated byte pair plus a short tail.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Keccak, KnownDigests) {
  // The empty input still has to yield a full 32-byte digest, so the zero-length input path is
  // pinned along with an ordinary signature text.
  EXPECT_EQ(to_hex(keccak256(std::string_view(""))),
            "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  // The ERC-20 Transfer event topic.
  EXPECT_EQ(to_hex(keccak256(std::string_view("Transfer(address,address,uint256)"))),
            "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
}

// Pins both swap topics to fixed 32-byte texts. The decoders compare topics[0] with these values
// and skip every log that does not match.
TEST(Topics, SwapTopicsMatchTheirPublishedHashes) {
  EXPECT_EQ(to_hex(uniswap_v2_swap_topic()), "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822");
  EXPECT_EQ(to_hex(uniswap_v3_swap_topic()), "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67");
}

TEST(Checksum, Eip55Examples) {
  // The reference vectors that come with the checksum scheme, plus mainnet tokens.
  const char* vectors[] = {
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
      "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2", "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48",
      "0xdAC17F958D2ee523a2206206994597C13D831ec7", "0x6B175474E89094C44Da98b954EedeAC495271d0F",
      "0xcA11bde05977b3631167028862bE2a173976CA11",
  };
  // Each vector is lowered before parsing, so the mixed case can only come from to_checksum itself
  // and not from the input text.
  for (const char* expected : vectors) {
    Address a{};
    ASSERT_TRUE(from_hex_exact(ascii_lower(expected), a));
    EXPECT_EQ(to_checksum(a), expected);
  }
  // An address made only of digits has nothing to case, so its checksum text is the plain
  // lowercase form with the 0x prefix.
  EXPECT_EQ(to_checksum(Address{}), "0x0000000000000000000000000000000000000000");
}

// A decoder holds a log's sender text while it checksums the recipient; the
// cache filling up in between must not free the sender's text.
TEST(Checksum, CachedTextOutlivesTheCacheFillingUp) {
  // held differs from every loop address because its byte 0 is 0xab while theirs stays zero.
  Address held{};
  held[0] = 0xab;
  // text is a reference into the cache. It is taken before the loop so the test can tell whether
  // an entry handed out earlier survives the cache emptying itself.
  const std::string& text = cached_checksum(held);
  const std::string expected = to_checksum(held);
  for (std::uint32_t i = 1; i <= 9000; ++i) {
    Address other{};
    // Copies the counter into bytes 16..19, so the 9000 addresses are all distinct and each one
    // forces a new cache entry.
    std::memcpy(other.data() + 16, &i, sizeof i);
    cached_checksum(other);
  }
  // Reads through the reference taken before the flood, so a freed entry fails here or is caught
  // by the sanitizer.
  EXPECT_EQ(text, expected);
  EXPECT_EQ(cached_checksum(held), expected);
}

TEST(Words, AddressIsTheLastTwentyBytes) {
  // The 12 leading bytes are all 0xff, so the result is wrong if address_from_word takes any byte
  // before offset 12.
  const Word w = word_from_hex("ffffffffffffffffffffffff" "c02aaa39b223fe8d0a0e5c4f27ead9083c756cc2");
  EXPECT_EQ(to_checksum(address_from_word(w)), "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
}

TEST(Words, UnsignedAndSignedText) {
  struct Case {
    std::string word;
    std::string unsigned_text;
    std::string signed_text;
  };
  // max_u is 2^256 - 1 and min_i is -2^255, the ends of the unsigned and signed 256-bit ranges.
  const std::string max_u = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  const std::string min_i = "-57896044618658097711785492504343953926634992332820282019728792003956564819968";
  // Each row holds one word and its expected unsigned and signed texts. Rows with the top bit
  // clear must print the same both ways. The 0x80 row is 2^255, whose unsigned text is min_i
  // without its minus sign.
  const Case cases[] = {
      {repeat("00", 32), "0", "0"},
      {repeat("00", 31) + "01", "1", "1"},
      {repeat("ff", 32), max_u, "-1"},
      {repeat("ff", 31) + "fe", "115792089237316195423570985008687907853269984665640564039457584007913129639934", "-2"},
      {"80" + repeat("00", 31), min_i.substr(1), min_i},
      {"7f" + repeat("ff", 31), "57896044618658097711785492504343953926634992332820282019728792003956564819967",
       "57896044618658097711785492504343953926634992332820282019728792003956564819967"},
      {repeat("00", 24) + "0de0b6b3a7640000", "1000000000000000000", "1000000000000000000"},
      // 10^19 exactly: the boundary of the text conversion's chunking.
      {repeat("00", 24) + "8ac7230489e80000", "10000000000000000000", "10000000000000000000"},
      // Either side of 64 bits, and zero groups of nine digits inside a longer number.
      {repeat("00", 24) + "ffffffffffffffff", "18446744073709551615", "18446744073709551615"},
      {repeat("00", 23) + "010000000000000000", "18446744073709551616", "18446744073709551616"},
      {repeat("00", 20) + "033b2e3c9fd0803ce8000000", "1000000000000000000000000000", "1000000000000000000000000000"},
      {repeat("00", 20) + "033b2e3c9fd0803ce8000001", "1000000000000000000000000001", "1000000000000000000000000001"},
      {repeat("00", 17) + "c097ce7bc90715f8af309244f40000", "1000000000000000005000000000000000000",
       "1000000000000000005000000000000000000"},
  };
  // The direct word-to-text routines and the route through the U256 and I256 types are checked
  // against the same strings, so the two paths cannot drift apart.
  for (const auto& c : cases) {
    const Word w = word_from_hex(c.word);
    EXPECT_EQ(word_to_unsigned_text(w), c.unsigned_text) << c.word;
    EXPECT_EQ(word_to_signed_text(w), c.signed_text) << c.word;
    EXPECT_EQ(u256_to_text(word_to_u256(w)), c.unsigned_text) << c.word;
    EXPECT_EQ(word_to_i256(w).str(), c.signed_text) << c.word;
  }
}

TEST(Words, NegationIsTwosComplementAndKeepsTheMinimum) {
  const Word one = word_from_hex(repeat("00", 31) + "01");
  EXPECT_EQ(word_to_signed_text(negate_word(one)), "-1");
  EXPECT_EQ(word_to_signed_text(negate_word(negate_word(one))), "1");
  const Word min = word_from_hex("80" + repeat("00", 31));
  // -2^255 has no positive counterpart in 256 bits, so two's-complement negation wraps back to the
  // same word.
  EXPECT_EQ(negate_word(min), min);
  const Word zero{};
  EXPECT_EQ(negate_word(zero), zero);
  // Carries across the 64-bit groups: zero groups low, high, between, and none.
  for (const std::string& hex :
       {repeat("00", 24) + "ffffffffffffffff", repeat("00", 16) + "01" + repeat("00", 15), "01" + repeat("00", 31),
        repeat("ff", 32), repeat("12", 8) + repeat("00", 8) + repeat("34", 8) + repeat("00", 8),
        repeat("00", 8) + repeat("ab", 8) + repeat("00", 15) + "01"}) {
    const Word w = word_from_hex(hex);
    // The reference is 0 - w in modular U256 arithmetic. For the all-ones word this gives 1, and
    // for 2^248 (the "01" row) it gives 2^256 - 2^248.
    EXPECT_EQ(word_to_u256(negate_word(w)), U256(0) - word_to_u256(w)) << hex;
    // word_is_zero must agree with the numeric value for words whose non-zero bytes sit in
    // different 64-bit groups.
    EXPECT_EQ(word_is_zero(w), word_to_u256(w) == 0) << hex;
  }
}

TEST(DecimalParsing, UnsignedAndSignedRanges) {
  const std::string max_u = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  EXPECT_EQ(u256_to_text(*parse_u256_decimal(max_u)), max_u);
  // 2^256 must be refused as overflow rather than wrapped to zero. Empty text, a sign and a stray
  // letter are refused as well.
  EXPECT_FALSE(parse_u256_decimal("115792089237316195423570985008687907853269984665640564039457584007913129639936"));
  EXPECT_FALSE(parse_u256_decimal(""));
  EXPECT_FALSE(parse_u256_decimal("-1"));
  EXPECT_FALSE(parse_u256_decimal("12a"));
  // The signed parser takes a leading '-' or '+'. Its range is -2^255 to 2^255 - 1, so the
  // magnitude 2^255 parses only with a minus sign, and a lone sign has no digits.
  EXPECT_EQ(parse_i256_decimal("-1")->str(), "-1");
  EXPECT_EQ(parse_i256_decimal("+7")->str(), "7");
  EXPECT_TRUE(parse_i256_decimal("-57896044618658097711785492504343953926634992332820282019728792003956564819968"));
  EXPECT_FALSE(parse_i256_decimal("57896044618658097711785492504343953926634992332820282019728792003956564819968"));
  EXPECT_FALSE(parse_i256_decimal("-"));
}

// Builds the ABI encoding of one returned string. Word 0 is offset 0x20, pointing to word 1, which
// holds the length, and the text follows, zero-padded to whole words. Only byte 63 carries the
// length, so texts must be under 256 bytes. Forty 'x' give 64 + 64 = 128 bytes, and the empty text
// gives just the 64-byte header.
Bytes abi_string_answer(const std::string& text) {
  Bytes out(64, 0);
  out[31] = 0x20;
  out[63] = static_cast<std::uint8_t>(text.size());
  Bytes body(((text.size() + 31) / 32) * 32, 0);
  std::copy(text.begin(), text.end(), body.begin());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(AbiString, DecodesStringsAndRefusesOtherShapes) {
  EXPECT_EQ(decode_abi_string(abi_string_answer("USDC")), "USDC");
  EXPECT_EQ(decode_abi_string(abi_string_answer("")), "");
  EXPECT_EQ(decode_abi_string(abi_string_answer(std::string(40, 'x'))), std::string(40, 'x'));

  // A bytes32 answer ("MKR" left-aligned) reads as an enormous offset.
  Bytes bytes32(32, 0);
  // The left-aligned letters make word 0, read big-endian as an offset, far larger than the 32
  // bytes present, so the decoder has to refuse instead of reading past the end.
  bytes32[0] = 'M';
  bytes32[1] = 'K';
  bytes32[2] = 'R';
  EXPECT_FALSE(decode_abi_string(bytes32));

  EXPECT_FALSE(decode_abi_string(Bytes{}));
  Bytes truncated = abi_string_answer("a longer symbol text");
  // Seventy bytes keep the 64-byte header but only 6 of the 20 text bytes, so the stated length
  // runs past the end.
  truncated.resize(70);
  EXPECT_FALSE(decode_abi_string(truncated));
  Bytes short_length = abi_string_answer("abc");
  short_length[63] = 200;  // claims more bytes than the answer holds
  EXPECT_FALSE(decode_abi_string(short_length));
}

TEST(AbiString, InvalidUtf8IsReplaced) {
  // The lone 0xff byte is not valid UTF-8 and becomes the three-byte replacement character U+FFFD,
  // with its neighbours kept. A valid two-byte sequence passes through unchanged.
  EXPECT_EQ(decode_abi_string(abi_string_answer("a\xff" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>("\xC3\xA9"), 2)), "\xC3\xA9");
}

TEST(Hex, RoundTripsAndQuantities) {
  // from_hex takes either case after the 0x prefix and reads empty text as zero bytes, but refuses
  // an odd digit count or non-hex letters.
  EXPECT_EQ(to_hex(Bytes{0x00, 0xab, 0xff}), "0x00abff");
  EXPECT_EQ(*from_hex("0x00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(*from_hex(""), Bytes{});
  EXPECT_FALSE(from_hex("0x123"));
  EXPECT_FALSE(from_hex("zz"));
  // parse_quantity reads at most 64 bits. 0x1a gives 26, a seventeenth significant digit
  // overflows, and a bare 0x has no digits.
  EXPECT_EQ(parse_quantity("0x1a"), 26u);
  EXPECT_EQ(parse_quantity("0xffffffffffffffff"), UINT64_MAX);
  EXPECT_FALSE(parse_quantity("0x1ffffffffffffffff"));
  EXPECT_FALSE(parse_quantity("0x"));
  // Zero is written as 0x0 and not as an empty digit string.
  EXPECT_EQ(to_quantity(0), "0x0");
  EXPECT_EQ(to_quantity(255), "0xff");
}

// Long texts go through the wide loops (16 and 32 digits at a time) and their
// tails: every length round-trips, and one bad character anywhere, of any kind
// next to the digit ranges, refuses the whole text.
TEST(Hex, EveryLengthAndEveryBadPosition) {
  // For each length from 0 to 80 the text has 2 + 2n characters. The fill i * 37 + n makes the
  // digits differ across positions and lengths.
  for (std::size_t n = 0; n <= 80; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    const std::string text = to_hex(bytes);
    ASSERT_EQ(*from_hex(text), bytes) << n;
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(*from_hex(upper), bytes) << n;
    // Starts at 2 to leave the prefix alone. The bad characters sit just beside '0'-'9', 'A'-'F'
    // and 'a'-'f', plus a space, NUL and two high bytes, so range checks that are off by one or
    // read char as signed get caught.
    for (std::size_t at = 2; at < text.size(); ++at) {
      for (const char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\x80', '\xff'}) {
        std::string broken = text;
        broken[at] = bad;
        ASSERT_FALSE(from_hex(broken)) << n << " " << at << " " << int(bad);
      }
    }
  }
}

}  // namespace
