#include "runs/range_limit.hpp"

#include <array>
#include <cctype>
#include <string>

#include "chain/address.hpp"
#include "endpoints/pacing.hpp"

namespace quorvane::runs {
namespace {

using Kind = RangeLimitHint::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kCap = std::uint64_t{1} << 62;

// v * base + digit, held at kCap. Checked before multiplying: near the cap the
// product itself would wrap and read as some small number.
std::uint64_t grow(std::uint64_t v, std::uint64_t base, std::uint64_t digit) {
  return v > (kCap - digit) / base ? kCap : v * base + digit;
}

// A decimal or 0x-hex number at `pos` with an optional k/m suffix ("1k" = 1000);
// advances `pos` past it. Caps at 2^62 so hostile digits cannot overflow.
std::optional<std::uint64_t> read_number(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
  std::uint64_t v = 0;
  if (s.size() - pos > 2 && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(s[pos + 2]))) {
    pos += 2;
    while (pos < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[pos])));
      v = grow(v, 16, static_cast<std::uint64_t>(is_digit(c) ? c - '0' : c - 'a' + 10));
      ++pos;
    }
    return v;
  }
  while (pos < s.size() && (is_digit(s[pos]) || s[pos] == ',' || s[pos] == '_')) {
    if (is_digit(s[pos])) v = grow(v, 10, static_cast<std::uint64_t>(s[pos] - '0'));
    ++pos;
  }
  if (pos < s.size() && (s[pos] == 'k' || s[pos] == 'K')) {
    v = grow(v, 1000, 0);
    ++pos;
  } else if (pos < s.size() && (s[pos] == 'm' || s[pos] == 'M') && (pos + 1 == s.size() || !std::isalpha(static_cast<unsigned char>(s[pos + 1])))) {
    v = grow(v, 1000000, 0);
    ++pos;
  }
  return v;
}

// The first number after `marker`, skipping spaces, '[' and quotes.
std::optional<std::uint64_t> number_after(std::string_view s, std::string_view marker, std::size_t* end = nullptr) {
  const auto at = s.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + marker.size();
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '[' || s[pos] == '"' || s[pos] == ':')) ++pos;
  auto v = read_number(s, pos);
  if (v && end != nullptr) *end = pos;
  return v;
}

// "A-B", "A - B", "[A, B]" or "A to B" at `pos`.
std::optional<RangeLimitHint> range_at(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '[' || s[pos] == '"')) ++pos;
  const auto from = read_number(s, pos);
  if (!from) return std::nullopt;
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '-' || s[pos] == ',' || s[pos] == '"' || s[pos] == 't' || s[pos] == 'o')) ++pos;
  const auto to = read_number(s, pos);
  if (!to || *to < *from) return std::nullopt;
  return RangeLimitHint{Kind::SuggestedRange, 0, *from, *to};
}

}  // namespace

std::optional<RangeLimitHint> parse_range_limit(std::int64_t code, std::string_view message) {
  const std::string lower = chain::ascii_lower(message.substr(0, 512));
  const std::string_view m = lower;

  // A range named by the provider beats any other reading.
  for (const std::string_view marker : {"retry with the range", "this block range should work:", "try with this block range"}) {
    if (const auto at = m.find(marker); at != std::string_view::npos) {
      if (auto hint = range_at(m, at + marker.size())) return hint;
    }
  }
  if (auto n = number_after(m, "exceeds limit of")) return RangeLimitHint{Kind::MaxBlocks, *n};
  if (auto n = number_after(m, "range is too large, max is")) return RangeLimitHint{Kind::MaxBlocks, *n};
  if (auto n = number_after(m, "ranges over")) {
    if (m.find("block") != std::string_view::npos) return RangeLimitHint{Kind::MaxBlocks, *n};
  }
  if (auto n = number_after(m, "block range is limited to")) return RangeLimitHint{Kind::MaxBlocks, *n};
  if (auto n = number_after(m, "up to a")) {
    if (m.find("block range") != std::string_view::npos) return RangeLimitHint{Kind::MaxBlocks, *n};
  }
  if (m.find("more than") != std::string_view::npos && m.find("result") != std::string_view::npos) {
    return RangeLimitHint{Kind::TooManyResults};
  }
  if (m.find("max results") != std::string_view::npos || m.find("too many results") != std::string_view::npos ||
      m.find("response size") != std::string_view::npos || m.find("logs matched") != std::string_view::npos) {
    return RangeLimitHint{Kind::TooManyResults};
  }
  // Only the providers' own wordings: any text that merely mentions a block range
  // (a lagging node's "invalid block range params") is no limit, and taking it
  // for one would narrow every later range of the run.
  if (m.find("range too high") != std::string_view::npos || m.find("range too large") != std::string_view::npos ||
      m.find("range is too large") != std::string_view::npos || m.find("block range is too wide") != std::string_view::npos ||
      m.find("range too wide") != std::string_view::npos) {
    return RangeLimitHint{Kind::TooWide};
  }
  if (code == -32005) return RangeLimitHint{Kind::TooManyResults};
  return std::nullopt;
}

std::optional<RangeLimitHint> parse_range_limit(const ErrorReport& error) {
  const auto& origin = error.origin();
  if (!origin || origin->cause != ErrorCause::JsonRpc) return std::nullopt;
  // -32005 is also a rate limit's code: slowing down helps there, splitting not.
  if (endpoints::classify_overload(error).overloaded) return std::nullopt;
  return parse_range_limit(origin->code, origin->detail);
}

}  // namespace quorvane::runs
