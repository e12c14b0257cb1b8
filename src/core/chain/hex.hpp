#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace quorvane::chain {

// Lower-case hexadecimal, "0x" in front unless `prefix` is false.
std::string to_hex(ByteView bytes, bool prefix = true);

// Hexadecimal text with an optional "0x" prefix, an even number of digits, either
// letter case. Anything else gives nothing.
std::optional<Bytes> from_hex(std::string_view text);

// Decodes exactly `out.size()` bytes (2 * size digits after an optional "0x").
bool from_hex_exact(std::string_view text, std::span<std::uint8_t> out);

// Decodes `digits` (no prefix, an even number of hex digits, either case) into
// `digits.size() / 2` bytes at `out`; false on an odd count or a bad digit.
bool decode_hex_digits(std::string_view digits, std::uint8_t* out);

// A JSON-RPC quantity ("0x1a"): no leading-zero rule is enforced, at most 16 digits.
std::optional<std::uint64_t> parse_quantity(std::string_view text);
std::string to_quantity(std::uint64_t value);

}  // namespace quorvane::chain
