#pragma once
// How a token's symbol() and decimals() answers are read, decided here once for
// every surface. The client's streams keep the strict reading their callers know
// (an ABI string; the low byte of the decimals word). The bulk surface also takes
// the bytes32 symbols real tokens answer (MKR) and refuses a decimals word that is
// no uint8, rather than reading its low byte as if it were. Its symbols go into
// columns that end up in terminals, files and dashboards, so they are cleaned
// here (see read_symbol), and decimals no amount can be scaled by are refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/bytes.hpp"

namespace quorvane::facts {

inline constexpr std::uint32_t kNameSelector = 0x06fdde03;
inline constexpr std::uint32_t kSymbolSelector = 0x95d89b41;
inline constexpr std::uint32_t kDecimalsSelector = 0x313ce567;

// Longest symbol kept, in bytes; longer ones are cut on a character boundary.
inline constexpr std::size_t kMaxSymbolBytes = 64;
// Most decimals an amount is scaled by: 10^77 is the largest power of ten below
// 2^256, so a raw amount can mean nothing finer.
inline constexpr std::uint8_t kMaxDecimals = 77;

struct TokenReading {
  bool bytes32_symbols = false;
  bool whole_word_decimals = false;
  bool clean_symbols = false;     // see clean_symbol
  bool bounded_decimals = false;  // decimals past kMaxDecimals are none

  static constexpr TokenReading streams() { return {false, false, false, false}; }
  static constexpr TokenReading bulk() { return {true, true, true, true}; }
};

// A symbol fit for a column: bytes that are not UTF-8 become U+FFFD; control
// characters (C0, DEL, C1), the whole of a terminal escape sequence and the
// invisible format characters that reorder or hide text are removed; then it is
// cut to kMaxSymbolBytes on a character boundary. Nothing when nothing is left.
std::optional<std::string> clean_symbol(std::string_view text);

// symbol(): an ABI string (invalid UTF-8 replaced); with bytes32 symbols, else a
// 32-byte answer with its zero padding trimmed, when that is valid UTF-8; with
// clean symbols, what clean_symbol leaves of either.
std::optional<std::string> read_symbol(chain::ByteView data, TokenReading how);
// decimals(): the first word's low byte; with whole-word decimals, only when
// nothing stands above it; with bounded decimals, only up to kMaxDecimals.
std::optional<std::uint8_t> read_decimals(chain::ByteView data, TokenReading how);

}  // namespace quorvane::facts
