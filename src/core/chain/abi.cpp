/*
 * Reads ABI words and `string` return values from raw bytes, checking every offset against the
 * data's size, and turns arbitrary bytes into valid UTF-8.
 */
#include "abi.hpp"

namespace quorvane::chain {
namespace {

// A word as a size, if it fits comfortably (anything near 2^64 is out of bounds anyway).
std::optional<std::size_t> word_as_size(WordView word) {
  // The top 24 bytes must be zero and the value at most 2^48, so offset + 32 + length stays far
  // below 2^64.
  for (std::size_t i = 0; i < 24; ++i) {
    if (word[i] != 0) return std::nullopt;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 24; i < 32; ++i) v = (v << 8) | word[i];
  if (v > (std::uint64_t{1} << 48)) return std::nullopt;
  return static_cast<std::size_t>(v);
}

}  // namespace

std::optional<WordView> abi_word(ByteView data, std::size_t index) {
  const std::size_t start = index * 32;
  // Index 2 needs at least 96 bytes.
  if (data.size() < start + 32) return std::nullopt;
  return WordView(data.data() + start, 32);
}

std::optional<std::string> decode_abi_string(ByteView data) {
  const auto head = abi_word(data, 0);
  if (!head) return std::nullopt;
  const auto offset = word_as_size(*head);
  // A usual string answer has offset 32, its length word at bytes 32–63 and its text from byte 64.
  // A 32-byte answer fails here, since 32 + 32 > 32.
  if (!offset || *offset + 32 > data.size()) return std::nullopt;
  const auto length = word_as_size(WordView(data.data() + *offset, 32));
  if (!length || *offset + 32 + *length > data.size()) return std::nullopt;
  return utf8_lossy(data.subspan(*offset + 32, *length));
}

Bytes selector_call(std::uint32_t selector) {
  // Big-endian, most significant byte first.
  return Bytes{static_cast<std::uint8_t>(selector >> 24), static_cast<std::uint8_t>(selector >> 16),
               static_cast<std::uint8_t>(selector >> 8), static_cast<std::uint8_t>(selector)};
}

std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t c = bytes[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    // The lead byte sets the sequence length and the smallest code point allowed for it. A
    // continuation byte or a byte from 0xF8 up leaves len at 0, which is invalid.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // A sequence cut off by the end of the data is invalid.
    bool valid = len != 0 && i + len <= n;
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      const std::uint8_t cc = bytes[i + k];
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (below the minimum for their length), values above U+10FFFF and
    // surrogates.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      // Only the lead byte is replaced and decoding resumes at the next byte, so each continuation
      // byte after a bad lead becomes its own U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace quorvane::chain
