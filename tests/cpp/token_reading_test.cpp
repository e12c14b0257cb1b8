// Token symbols as the bulk surface writes them into columns: whatever a token
// answers, what comes out is short, valid UTF-8 without control characters.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "chain/abi.hpp"
#include "facts/token_reading.hpp"

using namespace quorvane;
using facts::clean_symbol;
using facts::kMaxSymbolBytes;

namespace {

// An ABI-encoded string answer carrying `text` as raw bytes.
chain::Bytes abi_string(const std::string& text) {
  // Builds the answer in the ABI's dynamic-string shape: a head word whose last byte is 0x20, a
  // length word, then the raw text zero-padded to whole 32-byte words. A 3-byte text gives 64 + 32
  // = 96 bytes; the 105-byte text used below gives 64 + 128 = 192.
  chain::Bytes out(64, 0);
  out[31] = 0x20;
  // Writes the length big-endian into the last 8 bytes of the second word, lowest byte at index
  // 63. The text bytes go in unchanged, so invalid UTF-8 and control bytes reach the reader as
  // they are.
  for (std::size_t i = 0, n = text.size(); i < 8; ++i) out[63 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  out.insert(out.end(), text.begin(), text.end());
  out.resize(64 + (text.size() + 31) / 32 * 32, 0);
  return out;
}

// Counts a string as valid only when chain::utf8_lossy returns it byte for byte, so any sequence
// it rewrites makes the check fail.
bool valid_utf8(const std::string& s) { return chain::utf8_lossy(chain::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) == s; }

}  // namespace

TEST(CleanSymbol, EveryAwkwardAnswerGivesAShortPrintableSymbol) {
  // The last case starts from 1 + 30 × 3 = 91 bytes and wants 1 + 21 × 3 = 64 bytes back, made
  // only of whole characters.
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  struct Case {
    const char* what;
    std::string raw;
    std::optional<std::string> want;
  };
  // A want of nullopt means clean_symbol must give no symbol at all, not an empty string.
  const Case cases[] = {
      {"plain", "USDC", "USDC"},
      {"unicode kept", "\xce\xbc" "USD", "\xce\xbc" "USD"},
      {"invalid UTF-8 replaced", "US\xff" "D", "US\xef\xbf\xbd" "D"},
      {"stray continuation byte replaced", "USD\x82", "USD\xef\xbf\xbd"},
      {"colour codes go whole", "\x1b[31mRED\x1b[0m", "RED"},
      {"cursor moves and screen clears go", "A\x1b[2J\x1b[H\x1b[10;20HB", "AB"},
      {"window title (OSC) goes to its BEL", "\x1b]0;pwned\x07X", "X"},
      {"OSC ended by ESC backslash", "\x1b]8;;http://x\x1b\\LINK", "LINK"},
      {"unfinished sequence eats the rest", "OK\x1b[31", "OK"},
      {"two-byte escape", "\x1b" "cZ", "Z"},
      {"C0, DEL and C1 removed", "A\tB\nC\rD\x7f" "E\xc2\x85" "F\xc2\x9b" "2JG", "ABCDEFG"},
      {"newline forging a log line", "X\nERROR fake", "XERROR fake"},
      {"bidi override and zero-width removed", "US\xe2\x80\xae" "DC\xe2\x80\x8b", "USDC"},
      {"nothing left is none", "\x1b[0m\n\t", std::nullopt},
      {"empty is none", "", std::nullopt},
      {"long cut to the limit", std::string(300, 'A'), std::string(kMaxSymbolBytes, 'A')},
      {"cut on a character boundary", "A" + [&] { std::string s; for (int i = 0; i < 30; ++i) s += euro; return s; }(),
       "A" + [&] { std::string s; for (int i = 0; i < 21; ++i) s += euro; return s; }()},
  };
  // Beyond the exact match, any symbol that comes back must fit in kMaxSymbolBytes and be valid
  // UTF-8. These checks hold even if a want in the table is later changed.
  for (const auto& c : cases) {
    const auto got = clean_symbol(c.raw);
    EXPECT_EQ(got, c.want) << c.what;
    if (got) {
      EXPECT_LE(got->size(), kMaxSymbolBytes) << c.what;
      EXPECT_TRUE(valid_utf8(*got)) << c.what;
    }
  }
}

TEST(CleanSymbol, AppliesToAnswersOnTheBulkSurfaceOnly) {
  // The same encoded answer goes to both readings: a colour escape ahead of 100 'Z'. The bulk
  // reading must drop the escape and cut the rest to kMaxSymbolBytes.
  const auto answer = abi_string("\x1b[31m" + std::string(100, 'Z'));
  EXPECT_EQ(facts::read_symbol(answer, facts::TokenReading::bulk()), std::string(kMaxSymbolBytes, 'Z'));
  // The client's streams keep the text as answered (their callers know it so).
  EXPECT_EQ(facts::read_symbol(answer, facts::TokenReading::streams()), "\x1b[31m" + std::string(100, 'Z'));
}
