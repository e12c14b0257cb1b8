// Contract answers the bulk path reads: a price feed's latestRoundData, token
// symbol(), decimals() and address returns, a pool's fee() and the strict
// address returns its factory checks read, and an aggregate3 answer's hex text.
// The first input byte is the number of calls the aggregate3 answer holds; the
// rest is the return data, and as text the eth_call result.
#include <boost/json/value.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bulk/chain_reads.hpp"
#include "chain/abi.hpp"
#include "facts/pool_origin.hpp"
#include "facts/token_reading.hpp"
#include "fuzz_check.hpp"

namespace json = boost::json;
using namespace quorvane;

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<std::uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

bool all_zero(const chain::Bytes& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t x) { return x == 0; });
}

// The 32-byte two's complement form of a signed value.
chain::Word word_of(__int128 v) {
  chain::Word w{};
  std::fill(w.begin(), w.end(), v < 0 ? 0xff : 0x00);
  auto u = static_cast<unsigned __int128>(v);
  for (std::size_t i = 0; i < 16; ++i) {
    w[31 - i] = static_cast<std::uint8_t>(u);
    u >>= 8;
  }
  return w;
}

// Nothing that steers a terminal: no C0 control, DEL or C1 control (U+0080 to
// U+009F, two bytes C2 80 to C2 9F in UTF-8).
bool printable_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<std::uint8_t>(s[i + 1]) <= 0x9f) return false;
  }
  return true;
}

void check_symbol(const chain::Bytes& data) {
  const auto symbol = facts::read_symbol(data, facts::TokenReading::bulk());
  if (!symbol) return;
  // What reaches a column: short, UTF-8, printable, never empty.
  FUZZ_CHECK(valid_utf8(*symbol));
  FUZZ_CHECK(!symbol->empty() && symbol->size() <= facts::kMaxSymbolBytes);
  FUZZ_CHECK(printable_text(*symbol));
  if (chain::decode_abi_string(data)) return;
  // Not an ABI string: a bytes32 with its zero padding trimmed, cleaned.
  FUZZ_CHECK(data.size() == 32);
  std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  raw.remove_prefix(std::min(raw.find_first_not_of('\0'), raw.size()));
  raw.remove_suffix(raw.size() - (raw.find_last_not_of('\0') + 1));
  FUZZ_CHECK(raw.find('\0') == std::string_view::npos);
  FUZZ_CHECK(*symbol == facts::clean_symbol(raw));
}

void check_decimals(const chain::Bytes& data) {
  const auto decimals = facts::read_decimals(data, facts::TokenReading::bulk());
  const bool fits = data.size() >= 32 && all_zero(data, 0, 31) && data[31] <= facts::kMaxDecimals;
  FUZZ_CHECK(decimals.has_value() == fits);
  if (decimals) FUZZ_CHECK(*decimals == data[31]);
}

void check_address(const chain::Bytes& data) {
  const auto address = bulk::read_address(data);
  FUZZ_CHECK(address.has_value() == (data.size() >= 32));
  if (address) FUZZ_CHECK(std::equal(address->begin(), address->end(), data.begin() + 12));
}

// An address as the ABI writes one, not the zero address: what a factory
// check compares with the pool.
void check_strict_address(const chain::Bytes& data) {
  const auto address = facts::read_strict_address(data);
  const bool fits = data.size() >= 32 && all_zero(data, 0, 12) && !all_zero(data, 12, 32);
  FUZZ_CHECK(address.has_value() == fits);
  if (address) FUZZ_CHECK(std::equal(address->begin(), address->end(), data.begin() + 12));
}

void check_fee(const chain::Bytes& data) {
  const auto fee = facts::read_fee(data);
  FUZZ_CHECK(fee.has_value() == (data.size() >= 32 && all_zero(data, 0, 29)));
  if (fee) FUZZ_CHECK(*fee == (std::uint32_t{data[29]} << 16 | std::uint32_t{data[30]} << 8 | data[31]));
}

void check_round(const chain::Bytes& data) {
  const auto round = bulk::read_round(data);
  FUZZ_CHECK(round.has_value() == (data.size() >= 160));
  if (!round) return;
  // The answer is the second word when it fits in 128 bits, signed; else 0.
  const std::uint8_t fill = (data[32 + 16] & 0x80) != 0 ? 0xff : 0x00;
  const bool fits = std::all_of(data.begin() + 32, data.begin() + 48, [fill](std::uint8_t x) { return x == fill; });
  if (fits) {
    const auto w = word_of(round->answer);
    FUZZ_CHECK(std::equal(w.begin(), w.end(), data.begin() + 32));
  } else {
    FUZZ_CHECK(round->answer == 0);
  }
  // updatedAt is the fourth word when it fits in 64 bits; else 0.
  if (all_zero(data, 96, 120)) {
    std::uint64_t updated = 0;
    for (std::size_t i = 120; i < 128; ++i) updated = (updated << 8) | data[i];
    FUZZ_CHECK(round->updated_at == updated);
  } else {
    FUZZ_CHECK(round->updated_at == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t calls = data[0];
  const chain::Bytes bytes(data + 1, data + size);

  check_symbol(bytes);
  check_decimals(bytes);
  check_address(bytes);
  check_strict_address(bytes);
  check_fee(bytes);
  check_round(bytes);

  const json::value text(json::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  auto results = bulk::parse_aggregate(text, calls);
  if (results.ok()) {
    FUZZ_CHECK(results.value().size() == calls);
  } else {
    FUZZ_CHECK(!results.error().message().empty());
  }
  return 0;
}
