#include "hex.hpp"

namespace quorvane::chain {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view strip_prefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return text;
}

bool decode_into(std::string_view digits, std::uint8_t* out) {
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = nibble(digits[i]);
    const int lo = nibble(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace

std::string to_hex(ByteView bytes, bool prefix) {
  std::string text;
  text.resize((prefix ? 2 : 0) + bytes.size() * 2);
  std::size_t pos = 0;
  if (prefix) {
    text[pos++] = '0';
    text[pos++] = 'x';
  }
  for (const auto b : bytes) {
    text[pos++] = kDigits[b >> 4];
    text[pos++] = kDigits[b & 0x0f];
  }
  return text;
}

std::optional<Bytes> from_hex(std::string_view text) {
  const auto digits = strip_prefix(text);
  if (digits.size() % 2 != 0) return std::nullopt;
  Bytes out(digits.size() / 2);
  if (!decode_into(digits, out.data())) return std::nullopt;
  return out;
}

bool from_hex_exact(std::string_view text, std::span<std::uint8_t> out) {
  const auto digits = strip_prefix(text);
  if (digits.size() != out.size() * 2) return false;
  return decode_into(digits, out.data());
}

std::optional<std::uint64_t> parse_quantity(std::string_view text) {
  const auto digits = strip_prefix(text);
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int n = nibble(c);
    if (n < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(n);
  }
  return value;
}

std::string to_quantity(std::uint64_t value) {
  if (value == 0) return "0x0";
  char buf[18];
  int pos = 18;
  while (value != 0) {
    buf[--pos] = kDigits[value & 0x0f];
    value >>= 4;
  }
  buf[--pos] = 'x';
  buf[--pos] = '0';
  return std::string(buf + pos, buf + 18);
}

}  // namespace quorvane::chain
