// Uniswap V4 on the bulk path: Swap logs of the PoolManager into rows (the
// swapper's sign), pool keys from Initialize logs checked against their ids,
// and the columns only V4 rows fill.
#include <gtest/gtest.h>

#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "chain/topics.hpp"
#include "columns/arrow_batch.hpp"
#include "columns/swap_row_columns.hpp"
#include "facts/pool_key_log.hpp"
#include "parse_address.hpp"
#include "swaps/swap_row.hpp"

using namespace quorvane;
using namespace quorvane::swaps;

namespace {

// Gives the 256-bit big-endian two's-complement word of a 64-bit value. Negatives first fill every
// byte with 0xff, then get their low 8 bytes, so -5 ends in 0xfb after 31 bytes of 0xff.
chain::Word word_of(std::int64_t v) {
  chain::Word w{};
  const auto u = static_cast<std::uint64_t>(v);
  std::fill(w.begin(), w.end(), v < 0 ? 0xff : 0x00);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(u >> (8 * i));
  return w;
}

// Dereferences the parse result directly, so every text passed here must parse as an address.
chain::Address addr(std::string_view text) { return *parse_address(text); }

// Places the 20 address bytes in the last 20 of a zeroed 32-byte word, which is how an indexed
// address sits in a log topic.
chain::Hash32 topic_of(const chain::Address& a) {
  chain::Hash32 t{};
  std::copy(a.begin(), a.end(), t.begin() + 12);
  return t;
}

// A hex string that does not fill exactly 32 bytes is reported as a test failure, and the hash is
// left all zero.
chain::Hash32 hash_of(std::string_view hex) {
  chain::Hash32 h{};
  EXPECT_TRUE(chain::from_hex_exact(hex, h)) << hex;
  return h;
}

void append(chain::Bytes& data, const chain::Word& w) { data.insert(data.end(), w.begin(), w.end()); }

// Every V4 log built below is emitted by kManager, and the tests expect it back as the row's pool
// and as the pool_factory and pool_address columns.
const chain::Address kManager = addr("0x4b6aB5F819A515382B0dEB6935D793817bB4af28");
const chain::Address kRouter = addr("0xD5ac451B0c50B9476107823Af206eD814a2e2580");
const chain::Address kUsdc = addr("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
const chain::Address kHook = addr("0x0000000000000000000000000000000000011080");
const chain::Address kTkn = addr("0xDc64a140Aa3E981100a9becA4E685f962f0cF6C9");
const chain::Address kTkn2 = addr("0x5FC8d32690cc91D4c39d9d3abcBD16989F875707");

// Three topics: the swap event, the pool id and kRouter as sender. Six data words: the two
// amounts, three fixed words these tests never check, and the fee last. A log of 160 bytes
// therefore lacks only the fee. Block 7 and index 3 are fixed so that the decoded row can be
// checked.
chain::Log v4_swap(const chain::Hash32& id, std::int64_t amount0, std::int64_t amount1, std::int64_t fee) {
  chain::Log log;
  log.address = kManager;
  log.topics = {chain::uniswap_v4_swap_topic(), id, topic_of(kRouter)};
  for (auto w : {amount0, amount1, std::int64_t{1} << 40, std::int64_t{1} << 30, std::int64_t{-5}, fee}) {
    append(log.data, word_of(w));
  }
  log.block_number = 7;
  log.log_index = 3;
  log.transaction_hash = chain::Hash32{};
  return log;
}

// Four topics: the initialize event, the id and both currencies. Five data words: fee, tick
// spacing, the hooks address as a padded word, and two fixed words. read_initialize must rebuild
// the key from these and match it against the id.
chain::Log initialize_log(const PoolKey& key, const chain::Hash32& id) {
  chain::Log log;
  log.address = kManager;
  log.topics = {chain::uniswap_v4_initialize_topic(), id, topic_of(key.currency0), topic_of(key.currency1)};
  append(log.data, word_of(key.fee));
  append(log.data, word_of(key.tick_spacing));
  append(log.data, topic_of(key.hooks));
  append(log.data, word_of(std::int64_t{1} << 50));
  append(log.data, word_of(-1000));
  log.block_number = 2;
  return log;
}

// Keys made on the test chain by the real PoolManager, with the ids it logged.
const PoolKey kEthUsdc{chain::Address{}, kUsdc, 3000, 60, chain::Address{}};
// hash_of runs during static initialisation here, so a bad string would be reported through
// EXPECT_TRUE before any test starts.
const auto kEthUsdcId = hash_of("0xdce6394339af00981949f5f3baf27e3610c76326a700af57e4b3e3ae4977f78d");
// This key's fee field is the dynamic-fee flag, so swaps in this pool carry their own fee in the
// log's last word.
const PoolKey kHooked{kTkn2, kTkn, 0x800000, 60, kHook};
const auto kHookedId = hash_of("0x916dbf6a19cd50e1e211a16e893e826f7524965d434134e1d80dd2f910b5b85d");

}  // namespace

// In the first case, -1000 and 2443 give token0_sold = true, sold 1000 and bought 2443: the
// negative side is the sold one, shown by its magnitude.
TEST(V4SwapRows, SignIsTheSwappersView) {
  // V4 logs the swapper's deltas: negative is what it paid in (sold), the
  // opposite of V3's pool view. Every case keeps both amounts positive in the row.
  struct Case {
    const char* what;
    std::int64_t amount0, amount1;
    bool token0_sold;
    std::int64_t sold, bought;
  };
  const Case cases[] = {
      {"paid token0, got token1", -1000, 2443, true, 1000, 2443},
      {"paid token1, got token0", 816, -2000, false, 2000, 816},
      {"exact output of token1", -202, 500, true, 202, 500},
  };
  for (const auto& c : cases) {
    const auto log = v4_swap(kEthUsdcId, c.amount0, c.amount1, 3000);
    SwapRow row;
    // swap_fields reads raw topic and data pointers with their counts, so truncation is tested on
    // sizes rather than on containers.
    ASSERT_TRUE(swap_fields(log.topics.size(), log.topics.data(), log.data.size(), log.data.data(), row)) << c.what;
    EXPECT_EQ(row.protocol, Protocol::UniswapV4) << c.what;
    EXPECT_EQ(row.token0_sold, c.token0_sold) << c.what;
    EXPECT_EQ(row.sold, word_of(c.sold)) << c.what;
    EXPECT_EQ(row.bought, word_of(c.bought)) << c.what;
    EXPECT_EQ(row.pool_id, kEthUsdcId) << c.what;
    EXPECT_EQ(row.sender, kRouter) << c.what;
    // A V4 row carries the zero address as recipient, which the columns later write as null.
    EXPECT_EQ(row.recipient, chain::Address{}) << c.what;
    EXPECT_EQ(row.fee, 3000u) << c.what;
  }
}

// Each of the three logs misses one requirement: the fee word, the pool-id and sender topics, or
// the swap event itself.
TEST(V4SwapRows, ShortOrForeignLogsGiveNoRow) {
  auto short_data = v4_swap(kEthUsdcId, -1, 1, 500);
  short_data.data.resize(160);  // no fee word
  auto few_topics = v4_swap(kEthUsdcId, -1, 1, 500);
  few_topics.topics.resize(2);
  auto initialize = initialize_log(kEthUsdc, kEthUsdcId);
  std::vector<SwapRow> rows;
  decode_swaps({short_data, few_topics, initialize}, rows);
  EXPECT_TRUE(rows.empty());
  // rows is not cleared between the calls, so a size of exactly 1 also proves that the first call
  // added nothing.
  decode_swaps({v4_swap(kHookedId, 5, -9, 10000)}, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fee, 10000u);
  EXPECT_EQ(rows[0].pool, kManager);
  EXPECT_EQ(rows[0].block, 7u);
}

// Changing only the fee changes the id, so the fee is part of what is hashed.
TEST(V4PoolKeys, IdIsTheHashOfTheKey) {
  EXPECT_EQ(facts::pool_id_of(kEthUsdc), kEthUsdcId);
  EXPECT_EQ(facts::pool_id_of(kHooked), kHookedId);
  PoolKey other = kEthUsdc;
  other.fee = 500;
  EXPECT_NE(facts::pool_id_of(other), kEthUsdcId);
}

// On success read_initialize yields the id and the key it rebuilt from the log.
TEST(V4PoolKeys, InitializeLogsAreCheckedAgainstTheirId) {
  auto good = facts::read_initialize(initialize_log(kHooked, kHookedId), kManager);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->first, kHookedId);
  EXPECT_EQ(good->second, kHooked);

  struct Bad {
    const char* what;
    chain::Log log;
    chain::Address manager;
  };
  // Each bad log differs from a good one in one place: currency0 replaced, another pool's id, a
  // fee word with high bits set, only three data words, three topics, or a swap log padded to four
  // topics.
  auto swapped_currency = initialize_log(kHooked, kHookedId);
  swapped_currency.topics[2] = topic_of(kUsdc);
  auto other_id = initialize_log(kHooked, kEthUsdcId);
  auto dirty_fee = initialize_log(kHooked, kHookedId);
  dirty_fee.data[0] = 0x01;  // a uint24 with high bits set
  auto short_data = initialize_log(kHooked, kHookedId);
  short_data.data.resize(96);
  auto no_topic = initialize_log(kHooked, kHookedId);
  no_topic.topics.pop_back();
  auto swap_log = v4_swap(kHookedId, -1, 1, 3000);
  swap_log.topics.push_back(topic_of(kTkn));
  const Bad bad[] = {
      {"a currency that is not the key's", swapped_currency, kManager},
      {"another pool's id", other_id, kManager},
      {"a malformed fee word", dirty_fee, kManager},
      {"short data", short_data, kManager},
      {"three topics", no_topic, kManager},
      {"another event", swap_log, kManager},
      {"another emitter", initialize_log(kHooked, kHookedId), kUsdc},
  };
  for (const auto& b : bad) {
    auto read = facts::read_initialize(b.log, b.manager);
    EXPECT_FALSE(read.ok()) << b.what;
  }
}

// Row 0 sells 10^18 units of ETH (18 decimals), giving an amount of 1.0. It buys 2443771202 raw
// USDC (6 decimals), giving a value of 2443.771202.
TEST(V4Columns, PoolIdHooksFeeAndTheNativeCurrency) {
  const TokenFacts eth{chain::Address{}, chain::to_checksum(chain::Address{}), "ETH", 18, true};
  const TokenFacts usdc{kUsdc, chain::to_checksum(kUsdc), "USDC", 6, false};
  const TokenFacts tkn{kTkn, chain::to_checksum(kTkn), "TKN", 18, false};
  const TokenFacts tkn2{kTkn2, chain::to_checksum(kTkn2), "TKN2", 18, false};
  const PoolKey eth_tkn{chain::Address{}, kTkn, 500, 10, chain::Address{}};
  BlockInfo block;
  block.number = 7;
  std::vector<SwapRow> rows;
  // The second pool's id is computed with pool_id_of rather than taken from a log, so it depends
  // on that hash matching the key.
  decode_swaps({v4_swap(kEthUsdcId, -1000000000000000000, 2443771202, 3000),
                v4_swap(facts::pool_id_of(eth_tkn), 787014070976936826, -1000000000000000000, 500),
                v4_swap(kHookedId, 992, -250, 5000)},
               rows);
  ASSERT_EQ(rows.size(), 3u);
  // Each RowFacts pairs a row with its block, token0, token1, the price 2500.0, the manager and
  // the pool key. The hooks column is read from that key.
  std::vector<RowFacts> facts = {RowFacts{&block, &eth, &usdc, 2500.0, &kManager, &kEthUsdc},
                                 RowFacts{&block, &eth, &tkn, 2500.0, &kManager, &eth_tkn},
                                 RowFacts{&block, &tkn2, &tkn, 2500.0, &kManager, &kHooked}};
  auto batch = columns::write_columns(rows, facts, columns::ColumnOptions{});
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  const auto layout = columns::bulk_layout();
  // Finds a column by a linear search of the layout. An unknown name records a failure and falls
  // back to column 0, so the test keeps running.
  auto col = [&](std::string_view name) {
    for (std::size_t c = 0; c < layout.size(); ++c) {
      if (name == layout[c].name) return c;
    }
    ADD_FAILURE() << name;
    return std::size_t{0};
  };
  // A std::monostate cell is a null and comes back as nullopt. Any other cell is taken as text, so
  // calling this on a numeric column throws.
  auto text = [&](std::string_view name, std::int64_t row) -> std::optional<std::string> {
    auto cell = batch->cell(col(name), row);
    if (std::holds_alternative<std::monostate>(cell)) return std::nullopt;
    return std::string(std::get<std::string_view>(cell));
  };
  auto number = [&](std::string_view name, std::int64_t row) -> std::optional<double> {
    auto cell = batch->cell(col(name), row);
    if (std::holds_alternative<std::monostate>(cell)) return std::nullopt;
    return std::get<double>(cell);
  };
  for (std::int64_t r = 0; r < 3; ++r) {
    EXPECT_EQ(text("dex_protocol", r), "uniswap_v4");
    EXPECT_EQ(text("pool_factory", r), chain::to_checksum(kManager));
    EXPECT_EQ(text("pool_address", r), chain::to_checksum(kManager));
    EXPECT_EQ(text("taker", r), chain::to_checksum(kRouter));
    EXPECT_EQ(text("recipient", r), std::nullopt);  // V4 logs name none
  }
  EXPECT_EQ(text("pool_id", 0), chain::to_hex(kEthUsdcId));
  EXPECT_EQ(text("hooks", 0), chain::to_checksum(chain::Address{}));
  EXPECT_EQ(text("hooks", 2), chain::to_checksum(kHook));
  // The fee the swap paid, not the key's dynamic-fee flag.
  EXPECT_EQ(std::get<std::uint64_t>(batch->cell(col("fee"), 0)), 3000u);
  EXPECT_EQ(std::get<std::uint64_t>(batch->cell(col("fee"), 2)), 5000u);
  // The fee column is written as 32-bit unsigned, though cell() reports it as std::uint64_t.
  EXPECT_EQ(batch->column(col("fee")).type(), ArrowColumnType::UInt32);

  // ETH in for USDC: the stablecoin values it.
  EXPECT_EQ(text("token_sold_address", 0), "0x0000000000000000000000000000000000000000");
  EXPECT_EQ(text("token_sold_symbol", 0), "ETH");
  EXPECT_EQ(number("token_sold_amount", 0), 1.0);
  EXPECT_EQ(text("token_bought_amount_raw", 0), "2443771202");
  EXPECT_EQ(number("value_usd", 0), 2443.771202);
  EXPECT_EQ(text("value_usd_method", 0), "stable_passthrough");
  // TKN in for native ETH: the ETH side at the feed's price, like WETH.
  EXPECT_EQ(text("token_sold_symbol", 1), "TKN");
  EXPECT_EQ(text("token_bought_symbol", 1), "ETH");
  // Row 1 sells TKN (amount1 is negative) for ETH. The 0.787014070976936826 ETH side is priced at
  // 2500.0.
  EXPECT_EQ(number("value_usd", 1), 0.787014070976936826 * 2500.0);
  EXPECT_EQ(text("value_usd_method", 1), "weth_chainlink");
  // Neither side priced.
  EXPECT_EQ(text("token_sold_address", 2), chain::to_checksum(kTkn));
  EXPECT_EQ(text("token_sold_amount_raw", 2), "250");
  EXPECT_EQ(text("token_bought_amount_raw", 2), "992");
  EXPECT_EQ(number("value_usd", 2), std::nullopt);
}

TEST(V4Columns, OtherProtocolsLeaveTheV4ColumnsNull) {
  // The V3 log has kUsdc as its pool address, kRouter as both sender and recipient topic, and five
  // data words. It is read with empty RowFacts.
  chain::Log v3;
  v3.address = kUsdc;
  v3.topics = {chain::uniswap_v3_swap_topic(), topic_of(kRouter), topic_of(kRouter)};
  for (auto w : {std::int64_t{5}, std::int64_t{-3}, std::int64_t{1}, std::int64_t{1}, std::int64_t{1}}) append(v3.data, word_of(w));
  v3.block_number = 1;
  v3.log_index = 0;
  v3.transaction_hash = chain::Hash32{};
  std::vector<SwapRow> rows;
  decode_swaps({v3}, rows);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<RowFacts> facts(1);
  auto batch = columns::write_columns(rows, facts, columns::ColumnOptions{});
  ASSERT_TRUE(batch.ok());
  const auto base = kSwapEventColumnCount;
  // The three columns starting two past kSwapEventColumnCount must be null for a V3 row, while
  // recipient, which V4 leaves null, is filled here.
  for (std::size_t c = base + 2; c < base + 5; ++c) EXPECT_TRUE(batch->column(c).is_null(0)) << c;
  EXPECT_FALSE(batch->column(*swap_event_column_index("recipient")).is_null(0));
}
