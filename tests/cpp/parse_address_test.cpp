#include <gtest/gtest.h>

#include <string>

#include "chain/address.hpp"
#include "parse_address.hpp"

using quorvane::ErrorKind;
using quorvane::parse_address;

namespace {

const std::string kDigits = "c02aaa39b223fe8d0a0e5c4f27ead9083c756cc2";

struct Case {
  std::string name;
  std::string text;
  bool ok;
};

TEST(ParseAddress, AcceptsOnlyFortyHexDigitsWithOptionalLowerPrefix) {
  const Case cases[] = {
      {"prefixed lower", "0x" + kDigits, true},
      {"bare", kDigits, true},
      {"mixed case, wrong checksum", "0xC02AAA39b223fe8d0a0e5c4f27ead9083c756CC2", true},
      {"upper prefix", "0X" + kDigits, false},
      {"39 digits", "0x" + kDigits.substr(1), false},
      {"41 digits", "0x" + kDigits + "0", false},
      {"39 bare digits", kDigits.substr(1), false},
      {"41 bare digits", kDigits + "0", false},
      {"38 digits", "0x" + kDigits.substr(2), false},
      {"42 digits", "0x" + kDigits + "00", false},
      {"42 bare digits", kDigits + "00", false},
      {"leading space", " 0x" + kDigits.substr(1), false},
      {"trailing space", "0x" + kDigits.substr(1) + " ", false},
      {"non-hex digit", "0x" + kDigits.substr(1) + "g", false},
      {"empty", "", false},
      {"prefix only", "0x", false},
  };
  for (const auto& c : cases) {
    const auto result = parse_address(c.text);
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    if (!c.ok && !result.ok()) {
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidAddress) << c.name;
      EXPECT_EQ(result.error().message(), "Invalid address format: " + c.text) << c.name;
      EXPECT_EQ(result.error().display(), "Invalid address: Invalid address format: " + c.text) << c.name;
    }
  }
}

TEST(ParseAddress, PrefixedAndBareGiveTheSameBytes) {
  const auto a = parse_address("0x" + kDigits);
  const auto b = parse_address("C02AAA39B223FE8D0A0E5C4F27EAD9083C756CC2");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(quorvane::chain::to_checksum(*a), "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
}

}  // namespace
