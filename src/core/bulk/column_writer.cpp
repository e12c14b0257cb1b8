/*
 * Turns a batch of decoded swap rows and their looked-up facts into Arrow columns. Each row is
 * appended to growable per-column buffers, with one validity flag per row. Each column is then
 * copied once into a single 64-byte-aligned allocation laid out as validity bitmap, values and
 * text data. write_columns drives the whole run: it filters rows by router, fills the token,
 * direction, amount and USD columns from the facts, and rejects a text column that outgrew 32-bit
 * offsets. It then finishes the columns in the batch's order. The USD rule's per-token checks are
 * remembered within the batch in a small cache keyed by token pointer.
 */
#include "bulk/column_writer.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "chain/address.hpp"
#include "chain/checksum_cache.hpp"
#include "chain/decimal.hpp"
#include "chain/hex.hpp"
#include "chain/u256.hpp"
#include "enrichment/price_usd.hpp"

namespace quorvane::bulk {
namespace {

constexpr std::size_t kAlignment = 64;
// Rounds up to a multiple of 64 and gives an empty buffer 64 bytes rather than none: 0 gives 64,
// 64 gives 64, 100 gives 128. The mask only works because kAlignment is a power of two.
constexpr std::size_t padded(std::size_t n) { return n == 0 ? kAlignment : (n + kAlignment - 1) & ~(kAlignment - 1); }

detail::AlignedBytes allocate_zeroed(std::size_t bytes) {
  auto* p = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kAlignment}));
  // Zeroing makes padding bytes defined and starts every bitmap bit as null.
  std::memset(p, 0, bytes);
  return detail::AlignedBytes(p);
}

// "0x" and 64 lower-case digits, straight into the column.
void append_hash(std::string& out, const chain::Hash32& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // Grows the string once by the 66 characters, then writes the digits in place, high nibble first
  // for each byte.
  out.resize(at + 66);
  char* p = out.data() + at;
  *p++ = '0';
  *p++ = 'x';
  for (const std::uint8_t b : hash) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0f];
  }
}

// Validity kept as one flag per row while writing; packed into a bitmap at the end.
struct Validity {
  std::vector<std::uint8_t> flags;
  // Counting nulls lets finish leave the bitmap out when every row is valid.
  std::size_t nulls = 0;
  void add(bool valid) {
    flags.push_back(valid ? 1 : 0);
    if (!valid) ++nulls;
  }
};

template <typename T>
struct NumberColumn {
  explicit NumberColumn(ArrowColumnType t) : type(t) {}
  ArrowColumnType type;
  std::vector<T> values;
  Validity validity;
  void add(std::optional<T> v) {
    // A null still takes a slot holding T{}, so the values stay one per row, in step with the
    // validity flags.
    values.push_back(v.value_or(T{}));
    validity.add(v.has_value());
  }
  void reserve(std::size_t n) {
    values.reserve(n);
    validity.flags.reserve(n);
  }
};

struct TextColumn {
  std::string bytes;
  // Starting at 0 gives rows + 1 offsets, and row i spans offsets[i] to offsets[i+1]. Example:
  // "ab", null, "c" give bytes "abc" and offsets 0, 2, 2, 3.
  std::vector<std::int32_t> offsets{0};
  Validity validity;
  bool overflow = false;
  void add(std::optional<std::string_view> v) {
    if (v) bytes.append(v->data(), v->size());
    // An overflow is only flagged here; write_columns checks every column after the loop and fails
    // the batch.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) overflow = true;
    offsets.push_back(static_cast<std::int32_t>(bytes.size()));
    validity.add(v.has_value());
  }
  void add_hash(const chain::Hash32& hash) {
    append_hash(bytes, hash);
    offsets.push_back(static_cast<std::int32_t>(bytes.size()));
    validity.add(true);
  }
  void reserve(std::size_t n, std::size_t width) {
    offsets.reserve(n + 1);
    validity.flags.reserve(n);
    bytes.reserve(n * width);
  }
};

// validity | values | data, each 64-byte aligned and padded, in one allocation.
ArrowColumn finish(ArrowColumnType type, const Validity& validity, const void* values, std::size_t value_bytes,
                   const std::string* text) {
  const std::size_t rows = validity.flags.size();
  // When needed, the bitmap has one bit per row rounded up to whole bytes: 10 rows need (10 + 7) /
  // 8 = 2 bytes, padded to 64. With no nulls it is left out and its pointer is null.
  const std::size_t validity_size = validity.nulls == 0 ? 0 : padded((rows + 7) / 8);
  const std::size_t values_size = padded(value_bytes);
  // Only text columns have a third buffer; for them, `values` is the offsets array.
  const std::size_t data_size = text != nullptr ? padded(text->size()) : 0;
  auto memory = allocate_zeroed(validity_size + values_size + data_size);
  std::byte* base = memory.get();
  std::byte* bitmap = validity_size != 0 ? base : nullptr;
  if (bitmap != nullptr) {
    for (std::size_t i = 0; i < rows; ++i) {
      // Row i is bit i & 7 of byte i >> 3, low bit first, so row 9 sets bit 1 of byte 1. Null rows
      // keep the zero bit from the allocation.
      if (validity.flags[i] != 0) bitmap[i >> 3] |= static_cast<std::byte>(1u << (i & 7));
    }
  }
  std::byte* value_buffer = base + validity_size;
  if (value_bytes != 0) std::memcpy(value_buffer, values, value_bytes);
  std::byte* data = nullptr;
  if (text != nullptr) {
    data = value_buffer + values_size;
    // Empty text still gets its padded data buffer; nothing is copied into it.
    if (!text->empty()) std::memcpy(data, text->data(), text->size());
  }
  return ArrowColumn(type, static_cast<std::int64_t>(rows), static_cast<std::int64_t>(validity.nulls), std::move(memory),
                     {bitmap, value_buffer, data});
}

template <typename T>
ArrowColumn finish(const NumberColumn<T>& c) {
  return finish(c.type, c.validity, c.values.data(), c.values.size() * sizeof(T), nullptr);
}
ArrowColumn finish(const TextColumn& c) {
  // A text column passes its offsets as the values buffer and its bytes as the data buffer.
  return finish(ArrowColumnType::Utf8, c.validity, c.offsets.data(), c.offsets.size() * sizeof(std::int32_t), &c.bytes);
}

bool listed(const std::vector<std::string>& list, std::string_view address) {
  for (const auto& entry : list) {
    // The comparison ignores ASCII case, so checksummed and lower-case forms of an address match.
    if (chain::equals_ignore_ascii_case(entry, address)) return true;
  }
  return false;
}

constexpr const char* kStableAddresses[] = {
    "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48",  // USDC
    "0xdAC17F958D2ee523a2206206994597C13D831ec7",  // USDT
    "0x6B175474E89094C44Da98b954EedeAC495271d0F",  // DAI
};

bool stable_address(std::string_view address) {
  for (const char* known : kStableAddresses) {
    if (chain::equals_ignore_ascii_case(known, address)) return true;
  }
  return false;
}

bool native_address(std::string_view address) { return chain::equals_ignore_ascii_case(enrichment::kWethAddress, address); }

// What the USD rule asks of a token, worked out once per token of a batch rather
// than once per row (the symbol check lower-cases the text).
struct TokenFlags {
  bool stable_address = false;
  bool stable_symbol = false;
  bool native = false;
};

class TokenFlagCache {
 public:
  const TokenFlags& of(const TokenFacts* token) {
    // Tokens are matched by pointer identity with a linear scan, not by address.
    for (const auto& [t, flags] : seen_) {
      if (t == token) return flags;
    }
    TokenFlags flags;
    flags.stable_address = stable_address(token->checksum);
    flags.stable_symbol = token->symbol && enrichment::is_stable_symbol(*token->symbol);
    flags.native = native_address(token->checksum);
    // Most batches meet a handful of tokens; past that, the oldest entry goes.
    if (seen_.size() == 64) seen_.erase(seen_.begin());
    seen_.emplace_back(token, flags);
    // The reference points into the vector, so a later call that erases or appends can leave it
    // dangling.
    return seen_.back().second;
  }

 private:
  std::vector<std::pair<const TokenFacts*, TokenFlags>> seen_;
};



// The decimal amount of a raw amount text: only for plain digits (a negative V3
// amount has none).
std::optional<double> decimal_amount(std::string_view raw, std::optional<std::uint8_t> decimals) {
  // Missing decimals, empty text or a leading minus give nothing; otherwise scaled_decimal scales
  // the digit text by the token's decimals.
  if (!decimals || raw.empty() || raw.front() == '-') return std::nullopt;
  return chain::scaled_decimal(raw, *decimals);
}

}  // namespace

Result<RecordBatch> write_columns(const std::vector<SwapRow>& rows, const std::vector<RowFacts>& facts,
                                  const ColumnOptions& options) {
  // facts is read by the same index as rows, so it must hold at least rows.size() entries.
  const std::size_t n = rows.size();
  NumberColumn<std::uint64_t> block_number{ArrowColumnType::UInt64}, log_index{ArrowColumnType::UInt64},
      gas_used{ArrowColumnType::UInt64};
  NumberColumn<std::int64_t> block_timestamp{ArrowColumnType::Int64};
  NumberColumn<std::uint8_t> token0_decimals{ArrowColumnType::UInt8}, token1_decimals{ArrowColumnType::UInt8};
  NumberColumn<double> bought_amount{ArrowColumnType::Float64}, sold_amount{ArrowColumnType::Float64},
      price_weth{ArrowColumnType::Float64}, value_usd{ArrowColumnType::Float64};
  TextColumn tx_hash, protocol, pool, taker, recipient, token0, token1, token0_symbol, token1_symbol, bought_address,
      sold_address, bought_symbol, sold_symbol, bought_raw, sold_raw, tx_from, tx_to, usd_method;
  // The reserve widths are typical per-row sizes (66 for a hash text, 42 for an address text), so
  // appends rarely reallocate. They are estimates, not limits.
  for (auto* c : {&block_number, &log_index, &gas_used}) c->reserve(n);
  block_timestamp.reserve(n);
  token0_decimals.reserve(n);
  token1_decimals.reserve(n);
  for (auto* c : {&bought_amount, &sold_amount, &price_weth, &value_usd}) c->reserve(n);
  tx_hash.reserve(n, 66);
  protocol.reserve(n, 10);
  for (auto* c : {&pool, &taker, &recipient, &token0, &token1, &bought_address, &sold_address, &tx_from, &tx_to}) c->reserve(n, 42);
  for (auto* c : {&token0_symbol, &token1_symbol, &bought_symbol, &sold_symbol}) c->reserve(n, 5);
  for (auto* c : {&bought_raw, &sold_raw}) c->reserve(n, 20);
  usd_method.reserve(n, 18);

  TokenFlagCache flag_cache;
  for (std::size_t i = 0; i < n; ++i) {
    const SwapRow& row = rows[i];
    const RowFacts& f = facts[i];
    // The transaction's parties are known only when the row's block was read and lists this hash;
    // otherwise tx_from and tx_to stay null.
    const TxParties* tx = f.block != nullptr ? f.block->find(row.tx_hash) : nullptr;
    std::optional<std::string> to_text;  // owned: the checksum text is handed out by value
    if (tx != nullptr && tx->to) to_text = chain::cached_checksum(*tx->to);
    // With a router list, a row is dropped unless its transaction's recipient is known and listed,
    // so the batch can hold fewer rows than `rows`.
    if (options.routers && !(to_text && listed(*options.routers, *to_text))) continue;

    block_number.add(row.block);
    // The timestamp is null when timestamps are turned off or when the row's block was not read.
    block_timestamp.add(options.timestamps && f.block != nullptr ? std::optional<std::int64_t>(f.block->timestamp) : std::nullopt);
    tx_hash.add_hash(row.tx_hash);
    log_index.add(row.log_index);
    const bool v3 = row.protocol == Protocol::UniswapV3;
    protocol.add(v3 ? "uniswap_v3" : "uniswap_v2");
    pool.add(chain::cached_checksum(row.pool));
    taker.add(chain::cached_checksum(row.sender));
    recipient.add(chain::cached_checksum(row.recipient));

    const TokenFacts* t0 = f.token0;
    const TokenFacts* t1 = f.token1;
    const bool pool_known = t0 != nullptr && t1 != nullptr;
    // The token columns need both of the pool's tokens known; one known token alone gives nulls on
    // both sides.
    token0.add(pool_known ? std::optional<std::string_view>(t0->checksum) : std::nullopt);
    token1.add(pool_known ? std::optional<std::string_view>(t1->checksum) : std::nullopt);
    const bool meta0 = pool_known && t0->has_metadata();
    const bool meta1 = pool_known && t1->has_metadata();
    token0_symbol.add(meta0 ? std::optional<std::string_view>(*t0->symbol) : std::nullopt);
    token1_symbol.add(meta1 ? std::optional<std::string_view>(*t1->symbol) : std::nullopt);
    token0_decimals.add(meta0 ? t0->decimals : std::nullopt);
    token1_decimals.add(meta1 ? t1->decimals : std::nullopt);

    // Direction needs both tokens' metadata, as the direction rule takes it.
    const bool direction = meta0 && meta1;
    // When token0_sold is true, token0 is the sold side and token1 the bought side.
    const TokenFacts* sold = direction ? (row.token0_sold ? t0 : t1) : nullptr;
    const TokenFacts* bought = direction ? (row.token0_sold ? t1 : t0) : nullptr;
    bought_address.add(bought != nullptr ? std::optional<std::string_view>(bought->checksum) : std::nullopt);
    sold_address.add(sold != nullptr ? std::optional<std::string_view>(sold->checksum) : std::nullopt);
    bought_symbol.add(bought != nullptr ? std::optional<std::string_view>(*bought->symbol) : std::nullopt);
    sold_symbol.add(sold != nullptr ? std::optional<std::string_view>(*sold->symbol) : std::nullopt);

    // V3 amounts are written as signed words and all others as unsigned, so only V3 text can start
    // with a minus, and decimal_amount gives such text no value.
    const auto bought_text = v3 ? chain::signed_word_text(row.bought) : chain::unsigned_word_text(row.bought);
    const auto sold_text = v3 ? chain::signed_word_text(row.sold) : chain::unsigned_word_text(row.sold);
    bought_raw.add(bought_text.view());
    sold_raw.add(sold_text.view());
    // The decimals of the token0 side when the address is token0's (a pool of one
    // token twice reads token0's), else token1's.
    auto decimals_for = [&](const TokenFacts* side) {
      // Comparing by pointer and then by checksum text means a pool whose two tokens share one
      // address resolves to token0's decimals.
      return side == t0 || side->checksum == t0->checksum ? t0->decimals : t1->decimals;
    };
    std::optional<double> bought_value, sold_value;
    if (direction) {
      bought_value = decimal_amount(bought_text.view(), decimals_for(bought));
      sold_value = decimal_amount(sold_text.view(), decimals_for(sold));
    }
    bought_amount.add(bought_value);
    sold_amount.add(sold_value);

    tx_from.add(tx != nullptr ? std::optional<std::string_view>(chain::cached_checksum(tx->from)) : std::nullopt);
    tx_to.add(to_text ? std::optional<std::string_view>(*to_text) : std::nullopt);
    // This path fills no gas used or price_weth value, so both columns are entirely null.
    gas_used.add(std::nullopt);
    price_weth.add(std::nullopt);

    std::optional<double> usd;
    const char* method = nullptr;
    // USD needs both decimal amounts. A stable sold side passes its own amount through; failing
    // that, a stable bought side does; failing that, the native side's amount is multiplied by
    // native_usd. Example: selling 2 of the native token with native_usd 3000 gives 6000 and
    // "weth_chainlink". If no case applies, both columns stay null.
    if (options.usd && direction && bought_value && sold_value) {
      const TokenFlags s = flag_cache.of(sold);  // copies: the second look-up may grow the cache
      const TokenFlags b = flag_cache.of(bought);
      if (s.stable_address || s.stable_symbol) {
        usd = sold_value;
        method = s.stable_address ? "stable_passthrough" : "stable_symbol_passthrough";
      } else if (b.stable_address || b.stable_symbol) {
        usd = bought_value;
        method = b.stable_address ? "stable_passthrough" : "stable_symbol_passthrough";
      } else if (f.native_usd && (s.native || b.native)) {
        const double amount = s.native ? *sold_value : *bought_value;
        usd = amount * *f.native_usd;
        method = "weth_chainlink";
      }
    }
    // A non-finite value is no value, as in a JSON document.
    if (usd && !std::isfinite(*usd)) usd.reset();
    value_usd.add(usd);
    usd_method.add(method != nullptr ? std::optional<std::string_view>(method) : std::nullopt);
  }

  // Checked once every row is in and before any column is allocated; one overflowing column fails
  // the whole batch.
  for (const TextColumn* c : {&tx_hash, &protocol, &pool, &taker, &recipient, &token0, &token1, &token0_symbol,
                              &token1_symbol, &bought_address, &sold_address, &bought_symbol, &sold_symbol, &bought_raw,
                              &sold_raw, &tx_from, &tx_to, &usd_method}) {
    if (c->overflow) return ErrorReport("A text column of the batch holds more than 32-bit offsets can address");
  }
  // The kept count comes from a column rather than from n, because the router filter may have
  // skipped rows.
  const std::int64_t kept = static_cast<std::int64_t>(block_number.values.size());
  std::vector<ArrowColumn> columns;
  columns.reserve(kSwapEventColumnCount);
  // The push order below is the column order of the batch.
  columns.push_back(finish(block_number));
  columns.push_back(finish(block_timestamp));
  columns.push_back(finish(tx_hash));
  columns.push_back(finish(log_index));
  columns.push_back(finish(protocol));
  columns.push_back(finish(pool));
  columns.push_back(finish(taker));
  columns.push_back(finish(recipient));
  columns.push_back(finish(token0));
  columns.push_back(finish(token1));
  columns.push_back(finish(token0_symbol));
  columns.push_back(finish(token1_symbol));
  columns.push_back(finish(token0_decimals));
  columns.push_back(finish(token1_decimals));
  columns.push_back(finish(bought_address));
  columns.push_back(finish(sold_address));
  columns.push_back(finish(bought_symbol));
  columns.push_back(finish(sold_symbol));
  columns.push_back(finish(bought_raw));
  columns.push_back(finish(sold_raw));
  columns.push_back(finish(bought_amount));
  columns.push_back(finish(sold_amount));
  columns.push_back(finish(tx_from));
  columns.push_back(finish(tx_to));
  columns.push_back(finish(gas_used));
  columns.push_back(finish(price_weth));
  columns.push_back(finish(value_usd));
  columns.push_back(finish(usd_method));
  return RecordBatch(kept, std::move(columns));
}

}  // namespace quorvane::bulk
