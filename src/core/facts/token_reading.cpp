#include "facts/token_reading.hpp"

#include <algorithm>
#include <utility>

#include "chain/abi.hpp"

namespace quorvane::facts {
namespace {

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The code point at `i` of valid UTF-8 text and its length in bytes.
std::pair<std::uint32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  if ((c & 0xe0) == 0xc0) return {(c & 0x1fu) << 6 | (b(i + 1) & 0x3fu), 2};
  if ((c & 0xf0) == 0xe0) return {(c & 0x0fu) << 12 | (b(i + 1) & 0x3fu) << 6 | (b(i + 2) & 0x3fu), 3};
  return {(c & 0x07u) << 18 | (b(i + 1) & 0x3fu) << 12 | (b(i + 2) & 0x3fu) << 6 | (b(i + 3) & 0x3fu), 4};
}

// Characters that move, hide or reorder text rather than show any: zero-width
// marks, bidirectional embeddings, overrides and isolates, the byte-order mark.
bool invisible_format(std::uint32_t cp) {
  return (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// Where the escape sequence whose introducer ends just before `i` ends: a CSI
// runs to its final byte, an OSC, DCS, SOS, PM or APC string to its terminator
// (BEL or ESC \); the text's end when it never ends.
std::size_t after_control_sequence(std::string_view s, std::size_t i, bool string_kind) {
  for (; i < s.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (string_kind) {
      if (c == 0x07) return i + 1;
      if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    } else if (c >= 0x40 && c <= 0x7e) {
      return i + 1;
    }
  }
  return s.size();
}

}  // namespace

std::optional<std::string> clean_symbol(std::string_view raw) {
  const std::string text = chain::utf8_lossy(
      chain::ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  std::string out;
  out.reserve(std::min(text.size(), kMaxSymbolBytes + 4));
  for (std::size_t i = 0; i < text.size() && out.size() <= kMaxSymbolBytes;) {
    const auto [cp, length] = code_point(text, i);
    i += length;
    if (cp == 0x1b) {  // ESC: the sequence it starts goes with it
      if (i < text.size()) {
        const char next = text[i];
        if (next == '[') i = after_control_sequence(text, i + 1, false);
        else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') i = after_control_sequence(text, i + 1, true);
        else if (next >= 0x20 && next <= 0x7e) ++i;  // a two-byte escape
      }
      continue;
    }
    if (cp == 0x9b) {  // the one-character CSI
      i = after_control_sequence(text, i, false);
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || invisible_format(cp)) continue;
    out.append(text, i - length, length);
  }
  if (out.size() > kMaxSymbolBytes) {
    std::size_t cut = kMaxSymbolBytes;
    while (cut > 0 && (static_cast<std::uint8_t>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The symbol as answered, before any cleaning.
static std::optional<std::string> read_symbol_text(chain::ByteView data, TokenReading how) {
  if (auto text = chain::decode_abi_string(data)) return text;
  if (!how.bytes32_symbols || data.size() != 32) return std::nullopt;
  std::size_t begin = 0, end = 32;
  while (begin < end && data[begin] == 0) ++begin;
  while (end > begin && data[end - 1] == 0) --end;
  if (begin == end || !valid_utf8(data.data() + begin, end - begin)) return std::nullopt;
  // A zero byte inside is no text.
  if (std::find(data.begin() + static_cast<std::ptrdiff_t>(begin), data.begin() + static_cast<std::ptrdiff_t>(end), 0) !=
      data.begin() + static_cast<std::ptrdiff_t>(end)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(data.data() + begin), end - begin);
}

std::optional<std::string> read_symbol(chain::ByteView data, TokenReading how) {
  auto symbol = read_symbol_text(data, how);
  if (!symbol || !how.clean_symbols) return symbol;
  return clean_symbol(*symbol);
}

std::optional<std::uint8_t> read_decimals(chain::ByteView data, TokenReading how) {
  const auto word = chain::abi_word(data, 0);
  if (!word) return std::nullopt;
  if (how.whole_word_decimals) {
    // A uint8 has nothing above its low byte; a token answering more has no
    // decimals we could use.
    for (std::size_t i = 0; i < 31; ++i) {
      if ((*word)[i] != 0) return std::nullopt;
    }
  }
  if (how.bounded_decimals && (*word)[31] > kMaxDecimals) return std::nullopt;
  return (*word)[31];
}

}  // namespace quorvane::facts
