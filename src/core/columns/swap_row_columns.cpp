#include "columns/swap_row_columns.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "chain/address.hpp"
#include "columns/column_builders.hpp"
#include "chain/checksum_cache.hpp"
#include "chain/decimal.hpp"
#include "chain/hex.hpp"
#include "chain/u256.hpp"
#include "swaps/usd_rule.hpp"

namespace quorvane::columns {
namespace {

using swaps::RowFacts;
using swaps::TokenFacts;
using swaps::TxParties;


// The text columns in schema order.
enum TextId : std::size_t {
  kTxHash, kProtocol, kPool, kTaker, kRecipient, kToken0, kToken1, kToken0Symbol, kToken1Symbol, kBoughtAddress,
  kSoldAddress, kBoughtSymbol, kSoldSymbol, kBoughtRaw, kSoldRaw, kTxFrom, kTxTo, kUsdMethod, kBlockHash, kPoolFactory, kPoolId,
  kHooks, kTextColumns
};

// Bytes and nulls of each text column, counted before anything is written.
struct TextSizer {
  std::array<std::size_t, kTextColumns> bytes{}, nulls{};
  void text(TextId c, std::optional<std::string_view> v) {
    if (v) bytes[c] += v->size();
    else ++nulls[c];
  }
  void hash(TextId c, const chain::Hash32&) { bytes[c] += 66; }
};

struct TextWriter {
  std::array<TextColumn, kTextColumns>& columns;
  void text(TextId c, std::optional<std::string_view> v) { columns[c].add(v); }
  void hash(TextId c, const chain::Hash32& h) { columns[c].add_hash(h); }
};

// Checksum texts of the batch's addresses, each worked out once per batch; held
// by index so that growing the table keeps earlier answers valid.
class ChecksumTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t of(const chain::Address& address) {
    if (slots_.empty()) slots_.assign(256, kNone);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(address) & mask;; i = (i + 1) & mask) {
      const std::uint32_t at = slots_[i];
      if (at == kNone) break;
      if (same(addresses_[at], address)) return at;
    }
    const auto at = static_cast<std::uint32_t>(texts_.size());
    const std::string text = chain::cached_checksum(address);
    texts_.emplace_back(text);
    addresses_.push_back(address);
    if (addresses_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
    else place(at);
    return at;
  }
  std::string_view text(std::uint32_t at) const { return texts_[at]; }

 private:
  // Three loads a side rather than a call to memcmp.
  static bool same(const chain::Address& a, const chain::Address& b) {
    std::uint64_t a0, a1, b0, b1;
    std::uint32_t a2, b2;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + 8, 8);
    std::memcpy(&a2, a.data() + 16, 4);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + 8, 8);
    std::memcpy(&b2, b.data() + 16, 4);
    return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
  }
  static std::size_t hash(const chain::Address& a) {
    std::uint64_t h;
    std::memcpy(&h, a.data() + 12, sizeof h);
    return static_cast<std::size_t>(h * 0x9E3779B97F4A7C15ULL >> 17);
  }
  void place(std::uint32_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(addresses_[at]) & mask;
    while (slots_[i] != kNone) i = (i + 1) & mask;
    slots_[i] = at;
  }
  void rehash(std::size_t size) {
    slots_.assign(size, kNone);
    for (std::uint32_t at = 0; at < addresses_.size(); ++at) place(at);
  }

  std::vector<std::uint32_t> slots_;
  std::vector<chain::Address> addresses_;
  std::vector<std::string> texts_;
};

bool listed(const std::vector<std::string>& list, std::string_view address) {
  for (const auto& entry : list) {
    if (chain::equals_ignore_ascii_case(entry, address)) return true;
  }
  return false;
}

bool listed(const std::vector<chain::Address>& list, const chain::Address* address) {
  return address != nullptr && std::find(list.begin(), list.end(), *address) != list.end();
}

// What the USD rule asks of a token, worked out once per token of a batch rather
// than once per row (the symbol check lower-cases the text).
class TokenFlagCache {
 public:
  explicit TokenFlagCache(const facts::NetworkAddresses& network) : network_(network) {}
  swaps::UsdToken of(const TokenFacts* token) {
    for (const auto& [t, flags] : seen_) {
      if (t == token) return flags;
    }
    std::optional<std::string_view> symbol;
    if (token->symbol) symbol = *token->symbol;
    auto flags = swaps::usd_token(network_, token->address, symbol);
    flags.native |= token->native_currency;
    // Most batches meet a handful of tokens; past that, the oldest entry goes.
    if (seen_.size() == 64) seen_.erase(seen_.begin());
    seen_.emplace_back(token, flags);
    return flags;
  }

 private:
  const facts::NetworkAddresses& network_;
  std::vector<std::pair<const TokenFacts*, swaps::UsdToken>> seen_;
};

int bit_width(unsigned __int128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  const auto low = static_cast<std::uint64_t>(v);
  return high != 0 ? 128 - __builtin_clzll(high) : low != 0 ? 64 - __builtin_clzll(low) : 0;
}

// amount / 10^decimals rounded to the nearest double (ties to even), exactly,
// for an amount below 2^128 and at most 22 decimals: the quotient is taken in
// integers with enough bits for the 53 kept, the rounding bit and whether
// anything is left, which is all that correct rounding needs.
double exact_quotient(unsigned __int128 amount, unsigned decimals) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Below 2^53 both operands are exact doubles and one IEEE division rounds the
  // exact quotient correctly.
  if (amount < (static_cast<unsigned __int128>(1) << 53)) {
    return static_cast<double>(static_cast<std::uint64_t>(amount)) / kPowersOfTen[decimals];
  }
  static constexpr auto kPowers = [] {
    std::array<unsigned __int128, 23> powers{};
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
  }();
  const unsigned __int128 power = kPowers[decimals];
  // Shifted so the quotient has at least 54 bits: amount << shift stays below
  // 2^(54 + bits of 10^22) < 2^128.
  const int shift = std::max(0, 54 + bit_width(power) - bit_width(amount));
  const unsigned __int128 scaled = amount << shift;
  const unsigned __int128 quotient = scaled / power;
  const bool remainder = scaled - quotient * power != 0;
  const int drop = bit_width(quotient) - 53;  // at least 1
  auto mantissa = static_cast<std::uint64_t>(quotient >> drop);
  const bool half = ((quotient >> (drop - 1)) & 1) != 0;
  const bool above_half = (quotient & ((static_cast<unsigned __int128>(1) << (drop - 1)) - 1)) != 0 || remainder;
  if (half && (above_half || (mantissa & 1) != 0)) ++mantissa;  // 2^53 after a carry is still exact
  return std::ldexp(static_cast<double>(mantissa), drop - shift);
}

// The decimal amount of a raw amount (its word and its text): only for plain
// digits (a negative V3 amount has none). Exactly what parsing the text gives,
// worked out from the word where it fits in 128 bits.
std::optional<double> decimal_amount(const chain::Word& word, std::string_view raw, std::optional<std::uint8_t> decimals) {
  if (!decimals || *decimals > 77 || raw.empty() || raw.front() == '-') return std::nullopt;
  bool high_zero = true;
  for (std::size_t i = 0; i < 16; ++i) high_zero &= word[i] == 0;
  if (high_zero && *decimals <= 22) {
    unsigned __int128 value = 0;
    for (std::size_t i = 16; i < 32; ++i) value = value << 8 | word[i];
    return exact_quotient(value, *decimals);
  }
  return chain::scaled_decimal(raw, *decimals);
}

// What the first pass worked out for a kept row, so the second writes its texts
// without looking anything up again.
struct RowPlan {
  std::uint32_t row = 0;
  std::uint32_t pool = 0, taker = 0;  // checksum table entries
  std::uint32_t recipient = ChecksumTable::kNone, hooks = ChecksumTable::kNone;
  std::uint32_t from = ChecksumTable::kNone, to = ChecksumTable::kNone;
  std::uint32_t factory = ChecksumTable::kNone;
  std::size_t raw_at = 0;  // bought then sold digits in the batch's scratch text
  std::uint8_t bought_len = 0, sold_len = 0;
  std::string_view method;  // empty: none
};

using OptText = std::optional<std::string_view>;

std::string_view protocol_name(swaps::Protocol protocol) {
  switch (protocol) {
    case swaps::Protocol::UniswapV2: return "uniswap_v2";
    case swaps::Protocol::UniswapV3: return "uniswap_v3";
    case swaps::Protocol::UniswapV4: return "uniswap_v4";
  }
  return "uniswap_v2";
}

template <class Sink>
void emit_texts(const RowPlan& p, const swaps::SwapRow& row, const RowFacts& f, const ChecksumTable& sums,
                std::string_view raws, Sink& s) {
  s.hash(kTxHash, row.tx_hash);
  s.text(kProtocol, protocol_name(row.protocol));
  s.text(kPool, sums.text(p.pool));
  s.text(kTaker, sums.text(p.taker));
  s.text(kRecipient, p.recipient != ChecksumTable::kNone ? OptText(sums.text(p.recipient)) : std::nullopt);
  const TokenFacts* t0 = f.token0;
  const TokenFacts* t1 = f.token1;
  const bool pool_known = t0 != nullptr && t1 != nullptr;
  s.text(kToken0, pool_known ? OptText(t0->checksum) : std::nullopt);
  s.text(kToken1, pool_known ? OptText(t1->checksum) : std::nullopt);
  auto symbol = [](const TokenFacts* t) { return t != nullptr && t->symbol ? OptText(*t->symbol) : std::nullopt; };
  s.text(kToken0Symbol, pool_known ? symbol(t0) : std::nullopt);
  s.text(kToken1Symbol, pool_known ? symbol(t1) : std::nullopt);
  // The direction needs only the two token addresses.
  const TokenFacts* sold = pool_known ? (row.token0_sold ? t0 : t1) : nullptr;
  const TokenFacts* bought = pool_known ? (row.token0_sold ? t1 : t0) : nullptr;
  s.text(kBoughtAddress, bought != nullptr ? OptText(bought->checksum) : std::nullopt);
  s.text(kSoldAddress, sold != nullptr ? OptText(sold->checksum) : std::nullopt);
  s.text(kBoughtSymbol, symbol(bought));
  s.text(kSoldSymbol, symbol(sold));
  s.text(kBoughtRaw, raws.substr(p.raw_at, p.bought_len));
  s.text(kSoldRaw, raws.substr(p.raw_at + p.bought_len, p.sold_len));
  s.text(kTxFrom, p.from != ChecksumTable::kNone ? OptText(sums.text(p.from)) : std::nullopt);
  s.text(kTxTo, p.to != ChecksumTable::kNone ? OptText(sums.text(p.to)) : std::nullopt);
  s.text(kUsdMethod, !p.method.empty() ? OptText(p.method) : std::nullopt);
  if (f.block != nullptr && f.block->hash) s.hash(kBlockHash, *f.block->hash);
  else s.text(kBlockHash, std::nullopt);
  s.text(kPoolFactory, p.factory != ChecksumTable::kNone ? OptText(sums.text(p.factory)) : std::nullopt);
  if (row.protocol == swaps::Protocol::UniswapV4) s.hash(kPoolId, row.pool_id);
  else s.text(kPoolId, std::nullopt);
  s.text(kHooks, p.hooks != ChecksumTable::kNone ? OptText(sums.text(p.hooks)) : std::nullopt);
}

}  // namespace

namespace {

constexpr std::size_t kBulkColumnCount = kSwapEventColumnCount + 5;

const std::array<ArrowField, kBulkColumnCount>& bulk_fields() {
  static const std::array<ArrowField, kBulkColumnCount> fields = [] {
    std::array<ArrowField, kBulkColumnCount> out{};
    const BatchLayout base = swap_event_layout();
    std::copy(base.begin(), base.end(), out.begin());
    out[kSwapEventColumnCount] = ArrowField{"block_hash", ArrowColumnType::Utf8, true};
    out[kSwapEventColumnCount + 1] = ArrowField{"pool_factory", ArrowColumnType::Utf8, true};
    out[kSwapEventColumnCount + 2] = ArrowField{"pool_id", ArrowColumnType::Utf8, true};
    out[kSwapEventColumnCount + 3] = ArrowField{"hooks", ArrowColumnType::Utf8, true};
    out[kSwapEventColumnCount + 4] = ArrowField{"fee", ArrowColumnType::UInt32, true};
    return out;
  }();
  return fields;
}

}  // namespace

BatchLayout bulk_layout() { return bulk_fields(); }

Result<RecordBatch> write_columns(const std::vector<swaps::SwapRow>& rows, const std::vector<swaps::RowFacts>& facts,
                                  const ColumnOptions& options) {
  const std::size_t n = rows.size();
  NumberColumn<std::uint64_t> block_number{ArrowColumnType::UInt64, n}, log_index{ArrowColumnType::UInt64, n},
      gas_used{ArrowColumnType::UInt64, n};
  NumberColumn<std::int64_t> block_timestamp{ArrowColumnType::Int64, n};
  NumberColumn<std::uint8_t> token0_decimals{ArrowColumnType::UInt8, n}, token1_decimals{ArrowColumnType::UInt8, n};
  NumberColumn<double> bought_amount{ArrowColumnType::Float64, n}, sold_amount{ArrowColumnType::Float64, n},
      price_weth{ArrowColumnType::Float64, n}, value_usd{ArrowColumnType::Float64, n};
  NumberColumn<std::uint32_t> fee{ArrowColumnType::UInt32, n};

  // First pass: the numbers, the row filter, and every lookup the texts need.
  std::vector<RowPlan> plans;
  plans.reserve(n);
  // The raw amounts' digits, row after row: at most 79 characters each.
  const auto raw_buffer = std::make_unique_for_overwrite<char[]>(n * 2 * 80 + 1);
  std::size_t raw_size = 0;
  ChecksumTable sums;
  TokenFlagCache flag_cache(options.network);
  for (std::size_t i = 0; i < n; ++i) {
    const swaps::SwapRow& row = rows[i];
    const RowFacts& f = facts[i];
    RowPlan p;
    p.row = static_cast<std::uint32_t>(i);
    const TxParties* tx = f.block != nullptr ? f.block->find(row.tx_hash) : nullptr;
    if (tx != nullptr && tx->to) p.to = sums.of(*tx->to);
    if (options.routers && !(p.to != ChecksumTable::kNone && listed(*options.routers, sums.text(p.to)))) continue;
    if (options.factories && !listed(*options.factories, f.pool_factory)) continue;
    if (f.pool_factory != nullptr) p.factory = sums.of(*f.pool_factory);
    if (tx != nullptr) p.from = sums.of(tx->from);
    p.pool = sums.of(row.pool);
    p.taker = sums.of(row.sender);
    const bool v4 = row.protocol == swaps::Protocol::UniswapV4;
    // V4 logs name no recipient: the swapper's deltas go wherever it settles them.
    if (!v4) p.recipient = sums.of(row.recipient);
    if (v4 && f.v4_key != nullptr) p.hooks = sums.of(f.v4_key->hooks);
    const std::size_t k = plans.size();

    block_number.set(k, row.block);
    block_timestamp.set(k, options.timestamps && f.block != nullptr ? std::optional<std::int64_t>(f.block->timestamp)
                                                                    : std::nullopt);
    log_index.set(k, row.log_index);

    const TokenFacts* t0 = f.token0;
    const TokenFacts* t1 = f.token1;
    const bool pool_known = t0 != nullptr && t1 != nullptr;
    token0_decimals.set(k, pool_known ? t0->decimals : std::nullopt);
    token1_decimals.set(k, pool_known ? t1->decimals : std::nullopt);

    // The direction needs only the two token addresses; each side's decimal
    // amount then needs that side's decimals.
    const bool direction = pool_known;
    const TokenFacts* sold = direction ? (row.token0_sold ? t0 : t1) : nullptr;
    const TokenFacts* bought = direction ? (row.token0_sold ? t1 : t0) : nullptr;

    const bool v3 = row.protocol == swaps::Protocol::UniswapV3 || v4;  // signed amounts
    fee.set(k, v4 ? std::optional<std::uint32_t>(row.fee) : std::nullopt);
    const auto bought_text = v3 ? chain::signed_word_text(row.bought) : chain::unsigned_word_text(row.bought);
    const auto sold_text = v3 ? chain::signed_word_text(row.sold) : chain::unsigned_word_text(row.sold);
    p.raw_at = raw_size;
    p.bought_len = static_cast<std::uint8_t>(bought_text.view().size());
    p.sold_len = static_cast<std::uint8_t>(sold_text.view().size());
    copy_text(raw_buffer.get() + raw_size, bought_text.view());
    copy_text(raw_buffer.get() + raw_size + p.bought_len, sold_text.view());
    raw_size += p.bought_len + p.sold_len;
    // The decimals of the token0 side when the address is token0's (a pool of one
    // token twice reads token0's), else token1's.
    auto decimals_for = [&](const TokenFacts* side) {
      return side == t0 || side->checksum == t0->checksum ? t0->decimals : t1->decimals;
    };
    std::optional<double> bought_value, sold_value;
    if (direction) {
      bought_value = decimal_amount(row.bought, bought_text.view(), decimals_for(bought));
      sold_value = decimal_amount(row.sold, sold_text.view(), decimals_for(sold));
    }
    bought_amount.set(k, bought_value);
    sold_amount.set(k, sold_value);
    gas_used.set(k, std::nullopt);
    price_weth.set(k, std::nullopt);

    // A pool no factory owns up to may put any amount in its log: never valued.
    std::optional<double> usd;
    if (options.usd && direction && f.pool_factory != nullptr) {
      const swaps::UsdSide s{flag_cache.of(sold), sold_value};
      const swaps::UsdSide b{flag_cache.of(bought), bought_value};
      if (auto stable = swaps::stable_value(s, b)) {
        usd = stable->value;
        p.method = stable->method;
      } else if (f.native_usd) {
        if (auto amount = swaps::native_amount(s, b)) {
          usd = *amount * *f.native_usd;
          p.method = swaps::kWethChainlink;
        }
      }
    }
    // A non-finite value is no value, as in a JSON document.
    if (usd && !std::isfinite(*usd)) usd.reset();
    value_usd.set(k, usd);
    plans.push_back(p);
  }

  // Second pass: the texts, each column sized exactly and written in place.
  const std::size_t kept = plans.size();
  const std::string_view raws(raw_buffer.get(), raw_size);
  TextSizer sizes;
  for (const RowPlan& p : plans) emit_texts(p, rows[p.row], facts[p.row], sums, raws, sizes);
  for (const std::size_t bytes : sizes.bytes) {
    if (bytes > static_cast<std::size_t>(INT32_MAX)) {
      return ErrorReport("A text column of the batch holds more than 32-bit offsets can address");
    }
  }
  std::array<TextColumn, kTextColumns> texts;
  for (std::size_t c = 0; c < kTextColumns; ++c) texts[c].allocate_for(kept, sizes.bytes[c], sizes.nulls[c]);
  TextWriter writer{texts};
  for (const RowPlan& p : plans) emit_texts(p, rows[p.row], facts[p.row], sums, raws, writer);

  auto text = [&](TextId c) { return texts[c].finish(sizes.nulls[c]); };
  std::vector<ArrowColumn> columns;
  columns.reserve(bulk_layout().size());
  columns.push_back(block_number.finish(kept));
  columns.push_back(block_timestamp.finish(kept));
  columns.push_back(text(kTxHash));
  columns.push_back(log_index.finish(kept));
  columns.push_back(text(kProtocol));
  columns.push_back(text(kPool));
  columns.push_back(text(kTaker));
  columns.push_back(text(kRecipient));
  columns.push_back(text(kToken0));
  columns.push_back(text(kToken1));
  columns.push_back(text(kToken0Symbol));
  columns.push_back(text(kToken1Symbol));
  columns.push_back(token0_decimals.finish(kept));
  columns.push_back(token1_decimals.finish(kept));
  columns.push_back(text(kBoughtAddress));
  columns.push_back(text(kSoldAddress));
  columns.push_back(text(kBoughtSymbol));
  columns.push_back(text(kSoldSymbol));
  columns.push_back(text(kBoughtRaw));
  columns.push_back(text(kSoldRaw));
  columns.push_back(bought_amount.finish(kept));
  columns.push_back(sold_amount.finish(kept));
  columns.push_back(text(kTxFrom));
  columns.push_back(text(kTxTo));
  columns.push_back(gas_used.finish(kept));
  columns.push_back(price_weth.finish(kept));
  columns.push_back(value_usd.finish(kept));
  columns.push_back(text(kUsdMethod));
  columns.push_back(text(kBlockHash));
  columns.push_back(text(kPoolFactory));
  columns.push_back(text(kPoolId));
  columns.push_back(text(kHooks));
  columns.push_back(fee.finish(kept));
  return RecordBatch(static_cast<std::int64_t>(kept), std::move(columns), bulk_layout());
}

}  // namespace quorvane::columns
