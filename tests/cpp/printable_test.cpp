/*
 * Checks quorvane::printable against a table: plain text passes through unchanged, and control
 * bytes (newline, escape, NUL, tab, DEL) become \xNN. Well-formed multi-byte UTF-8 is kept. The
 * bytes of a truncated, overlong, surrogate or otherwise invalid sequence are each escaped as
 * \xNN.
 */
#include <gtest/gtest.h>

#include "printable.hpp"

namespace {

TEST(Printable, EscapesWhatCouldMisleadATerminalOrBreakUtf8) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"rate limited", "rate limited"},
      {"line\nforged: ERROR", "line\\x0aforged: ERROR"},
      {"\x1b[2J\x1b[Hcleared", "\\x1b[2J\\x1b[Hcleared"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\x84", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\x84"},  // UTF-8 kept
      {"cut \xe2\x82", "cut \\xe2\\x82"},                  // truncated sequence
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},        // overlong '/'
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane::printable(c.in), c.out) << c.out;
}

}  // namespace
