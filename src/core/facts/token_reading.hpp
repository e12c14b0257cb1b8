#pragma once
// How a token's symbol() and decimals() answers are read, decided here once for
// every surface. The client's streams keep the strict reading their callers know
// (an ABI string; the low byte of the decimals word). The bulk surface also takes
// the bytes32 symbols real tokens answer (MKR) and refuses a decimals word that is
// no uint8, rather than reading its low byte as if it were.
#include <cstdint>
#include <optional>
#include <string>

#include "chain/bytes.hpp"

namespace quorvane::facts {

inline constexpr std::uint32_t kNameSelector = 0x06fdde03;
inline constexpr std::uint32_t kSymbolSelector = 0x95d89b41;
inline constexpr std::uint32_t kDecimalsSelector = 0x313ce567;

struct TokenReading {
  bool bytes32_symbols = false;
  bool whole_word_decimals = false;

  static constexpr TokenReading streams() { return {false, false}; }
  static constexpr TokenReading bulk() { return {true, true}; }
};

// symbol(): an ABI string (invalid UTF-8 replaced); with bytes32 symbols, else a
// 32-byte answer with its zero padding trimmed, when that is valid UTF-8.
std::optional<std::string> read_symbol(chain::ByteView data, TokenReading how);
// decimals(): the first word's low byte; with whole-word decimals, only when
// nothing stands above it.
std::optional<std::uint8_t> read_decimals(chain::ByteView data, TokenReading how);

}  // namespace quorvane::facts
