/*
 * Defines the out-of-line Cursor steps and skip_value. integer reads an optionally signed decimal
 * and refuses overflow; boolean_or_null reads the three literals. skip_value walks any value
 * recursively and refuses nesting deeper than kMaxJsonDepth.
 */
#include "rpc/log_answer_scan.hpp"

namespace quorvane::rpc::scan {

bool Cursor::integer(std::uint64_t& value, bool* negative) {
  skip_space();
  const bool minus = at != end && *at == '-';
  if (minus) {
    // With no place to report a minus, a negative number is refused outright.
    if (negative == nullptr) return false;
    ++at;
  }
  if (negative != nullptr) *negative = minus;
  if (at == end || *at < '0' || *at > '9') return false;
  value = 0;
  // A leading zero stands alone: whatever digit follows is the caller's to refuse.
  if (*at == '0') {
    ++at;
    return true;
  }
  for (; at != end && *at >= '0' && *at <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(*at - '0');
    // Refuses before value * 10 + digit would pass UINT64_MAX. 18446744073709551615 is taken; for
    // ...616, value 1844674407370955161 is above (UINT64_MAX - 6) / 10 = 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool Cursor::boolean_or_null(bool& value, bool& null) {
  null = false;
  switch (peek()) {
    case 't': value = true; return literal("true");
    case 'f': value = false; return literal("false");
    case 'n': null = true; return literal("null");
    default: return false;
  }
}

bool skip_value(Cursor& c, std::size_t depth, std::size_t length) {
  switch (c.peek()) {
    case '"': {
      std::string_view text;
      return c.plain_string(text, length);
    }
    case '{':
      // A nested object or list sits one level below its holder, so a container inside one at
      // depth 32 is refused, as the general parser would refuse it.
      if (depth + 1 > kMaxJsonDepth) return false;
      return read_object(c, [&](std::string_view key) { return plain(key) && skip_value(c, depth + 1); });
    case '[':
      if (depth + 1 > kMaxJsonDepth) return false;
      return read_array(c, [&] { return skip_value(c, depth + 1); });
    case 't':
    case 'f':
    case 'n': {
      bool value = false, null = false;
      return c.boolean_or_null(value, null);
    }
    default: {
      // Decimal fractions and exponents are declined by what follows: the
      // general reading may round them apart.
      std::uint64_t value = 0;
      bool negative = false;
      return c.integer(value, &negative);
    }
  }
}

}  // namespace quorvane::rpc::scan
