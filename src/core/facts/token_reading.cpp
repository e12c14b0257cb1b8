#include "facts/token_reading.hpp"

#include <algorithm>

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

}  // namespace

std::optional<std::string> read_symbol(chain::ByteView data, TokenReading how) {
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
  return (*word)[31];
}

}  // namespace quorvane::facts
