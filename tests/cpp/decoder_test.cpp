/*
 * Drives the swap-log decoders for the v2 and v3 pool events through synthetic logs. It checks raw
 * amounts and direction, checksummed addresses, the order and lifetime of the decoded JSON fields,
 * direction enrichment and the scaling of raw amounts by token decimals. Helpers build words from
 * integers or hex and assemble a log with a fixed pool, sender, recipient, block, index and
 * transaction hash; tests then swap pieces out to reach edge cases. Extraction drops logs it
 * cannot decode, so tests check the number of returned records as well as their fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "chain/address.hpp"
#include "chain/decimal.hpp"
#include "chain/hex.hpp"
#include "chain/topics.hpp"
#include "chain/u256.hpp"
#include "protocols/uniswap_v2.hpp"
#include "protocols/uniswap_v3.hpp"

using namespace quorvane;
using namespace quorvane::chain;
namespace v2 = quorvane::protocols::uniswap_v2;
namespace v3 = quorvane::protocols::uniswap_v3;

namespace {

// Writes v big-endian into bytes 24..31 and leaves the upper 24 bytes zero. For example, 1500 sets
// w[30] = 0x05 and w[31] = 0xdc.
Word word_u(std::uint64_t v) {
  Word w{};
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w;
}

// A negative value is stored as the two's-complement negation of its magnitude, so -1 becomes the
// all-ones word.
Word word_i(std::int64_t v) {
  if (v >= 0) return word_u(static_cast<std::uint64_t>(v));
  return negate_word(word_u(static_cast<std::uint64_t>(-v)));
}

Word word_hex(const std::string& digits) {
  Word w{};
  EXPECT_TRUE(from_hex_exact(digits, w));
  return w;
}

// An indexed address topic holds the 20 address bytes right-aligned after 12 zero bytes, here
// every one set to fill.
Hash32 address_topic(std::uint8_t fill) {
  Hash32 t{};
  for (int i = 12; i < 32; ++i) t[i] = fill;
  return t;
}

// The pool is all 0x11, the sender topic 0xaa and the recipient topic 0xbb. The data is the words
// concatenated, 32 bytes each, and the hash's first byte 0xAB makes it recognisable in tx_hash
// text.
Log swap_log(const Hash32& topic0, std::vector<Word> words) {
  Log log;
  log.address.fill(0x11);
  log.topics = {topic0, address_topic(0xaa), address_topic(0xbb)};
  for (const auto& w : words) log.data.insert(log.data.end(), w.begin(), w.end());
  log.block_number = 123;
  log.log_index = 4;
  Hash32 h{};
  h[0] = 0xAB;
  log.transaction_hash = h;
  return log;
}

std::string text(const boost::json::value* v) { return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<none>"; }

TEST(UniswapV2, DirectionAndAmountsTable) {
  struct Case {
    std::uint64_t a0_in, a1_in, a0_out, a1_out;
    std::string sold, bought;
    bool token0_sold;
  };
  // In {0,5,7,0}, token1 came in (5 sold) and token0 went out (7 bought), so token0_sold is false.
  // {1500,0,0,2} is the mirror case. With all zeros both texts are "0" and token0 is not taken as
  // sold.
  const Case cases[] = {
      {0, 5, 7, 0, "5", "7", false},
      {3, 4, 9, 8, "3", "8", true},  // both inputs non-zero: token0's in, token1's out
      {0, 0, 0, 0, "0", "0", false},
      {1500, 0, 0, 2, "1500", "2", true},
  };
  for (const auto& c : cases) {
    auto events = v2::extract_swaps({swap_log(uniswap_v2_swap_topic(),
                                              {word_u(c.a0_in), word_u(c.a1_in), word_u(c.a0_out), word_u(c.a1_out)})});
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.token_sold_amount_raw, c.sold);
    EXPECT_EQ(e.token_bought_amount_raw, c.bought);
    EXPECT_EQ(e.decoded_fields.at("v2_token0_sold").as_bool(), c.token0_sold);
    EXPECT_EQ(text(e.decoded_fields.if_contains("token_sold_amount_raw")), c.sold);
  }
}

TEST(UniswapV2, RecordFieldsAndKeyOrder) {
  auto events = v2::extract_swaps({swap_log(uniswap_v2_swap_topic(), {word_u(0), word_u(5), word_u(7), word_u(0)})});
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.block_number, 123u);
  EXPECT_EQ(e.log_index, 4u);
  EXPECT_EQ(e.tx_hash, "0xab00000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(e.dex_protocol, "uniswap_v2");
  EXPECT_EQ(e.pool_address, "0x1111111111111111111111111111111111111111");
  EXPECT_EQ(e.taker, "0xaAaAaAaaAaAaAaaAaAAAAAAAAaaaAaAaAaaAaaAa");
  EXPECT_EQ(e.recipient, "0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB");
  std::vector<std::string> keys;
  for (const auto& kv : e.decoded_fields) keys.emplace_back(kv.key());
  // The four amounts and the two parties come first in event order, then the derived keys, and the
  // test pins this iteration order of the object.
  EXPECT_EQ(keys, (std::vector<std::string>{"amount0In", "amount1In", "amount0Out", "amount1Out", "sender", "to",
                                            "token_bought_amount_raw", "token_sold_amount_raw", "v2_token0_sold"}));
  EXPECT_TRUE(e.enriched_fields.empty());
  EXPECT_FALSE(e.token0_address);
}

TEST(UniswapV2, LogsThatDoNotDecodeAreSkipped) {
  auto good = swap_log(uniswap_v2_swap_topic(), {word_u(1), word_u(0), word_u(0), word_u(2)});
  auto other_event = good;
  other_event.topics[0] = uniswap_v3_swap_topic();
  auto two_topics = good;
  two_topics.topics.pop_back();
  auto short_data = good;
  short_data.data.resize(96);
  auto long_data = good;
  long_data.data.resize(160, 0xff);
  auto bare = good;
  bare.block_number.reset();
  bare.transaction_hash.reset();
  bare.log_index.reset();
  // other_event fails the topic match, two_topics lacks the recipient topic and short_data has 96
  // of the 128 data bytes. long_data still decodes from its first 128 bytes. The bare log decodes
  // with block, index and hash defaulting to zero.
  auto events = v2::extract_swaps({other_event, two_topics, short_data, long_data, bare});
  ASSERT_EQ(events.size(), 2u) << "only the 160-byte log and the bare log decode";
  EXPECT_EQ(events[0].token_sold_amount_raw, "1");
  EXPECT_EQ(events[1].block_number, 0u);
  EXPECT_EQ(events[1].log_index, 0u);
  EXPECT_EQ(events[1].tx_hash, "0x" + std::string(64, '0'));
  EXPECT_TRUE(v2::extract_swaps({}).empty());
}

// The decoded maps of a range share arenas; records must stay whole however they
// are copied, moved and dropped afterwards.
TEST(DecodedFields, RecordsOutliveTheirRangeAndSiblings) {
  std::vector<Log> logs;
  // All 600 records come from one extraction call, so their maps share arenas. Record i has
  // amount0In = i + 1 and amount1Out = 7 * i, which makes each one identifiable.
  for (std::uint64_t i = 0; i < 600; ++i) logs.push_back(swap_log(uniswap_v2_swap_topic(), {word_u(i + 1), word_u(0), word_u(0), word_u(7 * i)}));
  auto events = v2::extract_swaps(logs);
  ASSERT_EQ(events.size(), 600u);
  std::reverse(events.begin(), events.end());  // move assignment between records of different arenas
  // After the reverse, position 100 holds original record 499, so amount0In is 500 and amount1Out
  // is 7 * 499 = 3493. Position 550 holds record 49, so amount0In is 50.
  SwapEvent copied = events[100];
  SwapEvent moved = std::move(events[550]);
  // Clearing and shrinking drops every sibling and its arena, so any dangling reference in copied
  // or moved shows up in the reads below.
  events.clear();
  events.shrink_to_fit();
  EXPECT_EQ(copied.decoded_fields.storage().get(), boost::json::storage_ptr().get()) << "a copy lives on the default heap";
  EXPECT_EQ(text(copied.decoded_fields.if_contains("amount0In")), "500");
  EXPECT_EQ(text(copied.decoded_fields.if_contains("amount1Out")), "3493");
  EXPECT_EQ(text(moved.decoded_fields.if_contains("amount0In")), "50");
  // Each record is written separately after the range is gone, to show the maps still accept new
  // entries on their own.
  copied.decoded_fields.emplace("extra", "x");
  moved.decoded_fields.emplace("extra", "y");
  EXPECT_EQ(text(moved.decoded_fields.if_contains("extra")), "y");
  SwapEvent assigned;
  // The copy is taken before moved is reset, and it must keep the same sender text as the
  // independent copy taken earlier.
  assigned = moved;
  moved = SwapEvent{};
  EXPECT_EQ(text(assigned.decoded_fields.if_contains("sender")), text(copied.decoded_fields.if_contains("sender")));
}

// Once decoding returns, values copied out of the maps on several threads at once
// allocate from the shared arena; none may come out damaged.
TEST(DecodedFields, ValuesCopiedOnSeveralThreadsStayWhole) {
  std::vector<Log> logs;
  // Every log has the same sender topic, so each of the 5000 copies made per thread must equal the
  // first record's sender text.
  for (std::uint64_t i = 0; i < 100; ++i) logs.push_back(swap_log(uniswap_v2_swap_topic(), {word_u(0), word_u(i + 1), word_u(i), word_u(0)}));
  const auto events = v2::extract_swaps(logs);
  const std::string sender = text(events[0].decoded_fields.if_contains("sender"));
  std::atomic<int> damaged{0};
  auto copy_all = [&] {
    std::vector<boost::json::value> kept;
    for (int round = 0; round < 50; ++round) {
      for (const auto& e : events) kept.push_back(*e.decoded_fields.if_contains("sender"));
    }
    // Counts copies whose text differs from the expected sender, instead of asserting inside the
    // threads.
    for (const auto& v : kept) damaged += v.as_string() != sender;
  };
  std::thread a(copy_all), b(copy_all);
  a.join();
  b.join();
  EXPECT_EQ(damaged.load(), 0);
}

// The decoders checksum each log's pool, sender and recipient through a
// per-thread memory that is emptied when full. Far more distinct addresses than
// it holds, two per log, must still come out whole and right in every record
// (the sanitizer build catches a read of freed text here).
TEST(SwapDecoders, AddressesStayRightPastTheChecksumMemory) {
  // The tag byte (0x10 pool, 0x20 sender, 0x30 recipient) sits at a[0] and n fills bytes 16..19.
  // That gives 60,000 distinct addresses per protocol.
  constexpr std::uint32_t kLogs = 20'000;
  const auto address_of = [](std::uint32_t n, std::uint8_t kind) {
    Address a{};
    a[0] = kind;
    for (int i = 0; i < 4; ++i) a[19 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return a;
  };
  const auto topic_of = [](const Address& a) {
    Hash32 t{};
    std::copy(a.begin(), a.end(), t.begin() + 12);
    return t;
  };
  struct Protocol {
    const Hash32& topic;
    std::vector<Word> words;
    std::vector<SwapEvent> (*extract)(const std::vector<Log>&);
    const char* recipient_key;
  };
  // v2 data is four words and v3 data five, and v3 names its recipient key "recipient" where v2
  // uses "to".
  const Protocol protocols[] = {
      {uniswap_v2_swap_topic(), {word_u(1), word_u(0), word_u(0), word_u(2)}, v2::extract_swaps, "to"},
      {uniswap_v3_swap_topic(), {word_i(-1), word_u(2), word_u(3), word_u(4), word_u(5)}, v3::extract_swaps, "recipient"},
  };
  for (const auto& p : protocols) {
    std::vector<Log> logs;
    logs.reserve(kLogs);
    for (std::uint32_t n = 0; n < kLogs; ++n) {
      Log log = swap_log(p.topic, p.words);
      log.address = address_of(n, 0x10);
      // topics[1] is the sender and topics[2] the recipient, each unique to this log.
      log.topics[1] = topic_of(address_of(n, 0x20));
      log.topics[2] = topic_of(address_of(n, 0x30));
      log.log_index = n;
      logs.push_back(std::move(log));
    }
    const auto events = p.extract(logs);
    ASSERT_EQ(events.size(), kLogs);
    for (std::uint32_t n = 0; n < kLogs; ++n) {
      const auto& e = events[n];
      // Expected texts come from to_checksum directly, independent of the decoders' cached path.
      const std::string pool = to_checksum(address_of(n, 0x10));
      const std::string sender = to_checksum(address_of(n, 0x20));
      const std::string recipient = to_checksum(address_of(n, 0x30));
      ASSERT_EQ(e.pool_address, pool) << e.dex_protocol << " log " << n;
      ASSERT_EQ(e.taker, sender) << e.dex_protocol << " log " << n;
      ASSERT_EQ(e.recipient, recipient) << e.dex_protocol << " log " << n;
      ASSERT_EQ(text(e.decoded_fields.if_contains("sender")), sender) << e.dex_protocol << " log " << n;
      ASSERT_EQ(text(e.decoded_fields.if_contains(p.recipient_key)), recipient) << e.dex_protocol << " log " << n;
    }
  }
}

TEST(UniswapV3, SignedAmountsTable) {
  struct Case {
    std::int64_t amount0, amount1;
    std::string sold, bought;
  };
  // The rows follow one rule. When amount0 is positive it is sold and the negation of amount1 is
  // bought; otherwise amount1 is sold and the negation of amount0 is bought. {5, 9} shows the
  // bought text is not forced positive, giving "-9".
  const Case cases[] = {
      {-100, 250, "250", "100"},
      {300, -7, "300", "7"},
      {0, 0, "0", "0"},
      {5, 9, "5", "-9"},
  };
  for (const auto& c : cases) {
    auto events = v3::extract_swaps(
        {swap_log(uniswap_v3_swap_topic(), {word_i(c.amount0), word_i(c.amount1), word_u(1), word_u(2), word_u(3)})});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].token_sold_amount_raw, c.sold) << c.amount0 << "," << c.amount1;
    EXPECT_EQ(events[0].token_bought_amount_raw, c.bought) << c.amount0 << "," << c.amount1;
    EXPECT_EQ(events[0].dex_protocol, "uniswap_v3");
  }
}

TEST(UniswapV3, DecodedFieldsWidthsAndTick) {
  const std::string all_ones(64, 'f');
  struct Case {
    std::string tick_word;
    std::int64_t tick;
  };
  // The tick is the low 24 bits read as signed: 0x7fffff is 2^23 - 1 and 0x800000 is -2^23. The
  // last row sets every higher bit yet still reads 16, so only those 24 bits count.
  const Case ticks[] = {
      {std::string(58, '0') + "ffffff", -1},
      {std::string(58, '0') + "7fffff", 8388607},
      {std::string(58, '0') + "800000", -8388608},
      {all_ones.substr(0, 58) + "000010", 16},
  };
  for (const auto& c : ticks) {
    auto events = v3::extract_swaps({swap_log(
        uniswap_v3_swap_topic(), {word_i(-1), word_i(2), word_hex(all_ones), word_hex(all_ones), word_hex(c.tick_word)})});
    ASSERT_EQ(events.size(), 1u);
    const auto& f = events[0].decoded_fields;
    EXPECT_EQ(f.at("tick").to_number<std::int64_t>(), c.tick) << c.tick_word;
    EXPECT_EQ(text(f.if_contains("amount0")), "-1");
    EXPECT_EQ(text(f.if_contains("sqrtPriceX96")), "1461501637330902918203684832716283019655932542975") << "2^160 - 1";
    EXPECT_EQ(text(f.if_contains("liquidity")), "340282366920938463463374607431768211455") << "2^128 - 1";
  }
  auto events = v3::extract_swaps({swap_log(uniswap_v3_swap_topic(), {word_i(-1), word_i(2), word_u(0), word_u(0), word_u(0)})});
  std::vector<std::string> keys;
  for (const auto& kv : events[0].decoded_fields) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sender", "recipient", "amount0", "amount1", "sqrtPriceX96", "liquidity",
                                            "tick", "token_bought_amount_raw", "token_sold_amount_raw"}));
}

TEST(UniswapV3, MostNegativeAmountStaysItself) {
  // amount0 = -2^255 is not positive, so amount1 is sold and amount0 negated is bought. Negating
  // that minimum gives itself, so the bought text stays negative.
  const Word min = word_hex("80" + std::string(62, '0'));
  auto events = v3::extract_swaps({swap_log(uniswap_v3_swap_topic(), {min, word_i(1), word_u(0), word_u(0), word_u(0)})});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].token_bought_amount_raw,
            "-57896044618658097711785492504343953926634992332820282019728792003956564819968");
}

TEST(UniswapV3, OtherLogsAreSkipped) {
  // The v2 log is refused on its topic even with five words, and the v3 log with four words is
  // refused for short data.
  auto v2_log = swap_log(uniswap_v2_swap_topic(), {word_u(1), word_u(0), word_u(0), word_u(2), word_u(0)});
  auto short_data = swap_log(uniswap_v3_swap_topic(), {word_u(1), word_u(0), word_u(0), word_u(2)});
  EXPECT_TRUE(v3::extract_swaps({v2_log, short_data}).empty());
}

// Builds a v3 record with token0 = 0x11... and token1 = 0x22..., holding the amounts as decimal
// text in decoded_fields, where enrich_trade_direction reads them. amount1 may be left out.
SwapEvent direction_record(std::string amount0, std::optional<std::string> amount1) {
  SwapEvent e = SwapEvent::make(1, "0x", 0, "uniswap_v3", "0x");
  e.token0_address = "0x1111111111111111111111111111111111111111";
  e.token1_address = "0x2222222222222222222222222222222222222222";
  e.decoded_fields["amount0"] = amount0;
  if (amount1) e.decoded_fields["amount1"] = *amount1;
  return e;
}

TEST(UniswapV3, TradeDirection) {
  std::map<Address, service::TokenMetadata> infos;
  Address a0{}, a1{};
  a0.fill(0x11);
  a1.fill(0x22);
  infos[a0] = {std::nullopt, "AAA", a0, 18};
  infos[a1] = {std::nullopt, "BBB", a1, 6};
  // Negative amount0 means token0 is bought and token1 sold. Zero amount0 means token1 is bought.
  // A missing amount1 or an unparsable amount0 leaves the record untouched.
  std::vector<SwapEvent> events = {direction_record("-5", "9"), direction_record("0", "-3"), direction_record("7", std::nullopt),
                                   direction_record("x", "1")};
  v3::enrich_trade_direction(events, infos);
  EXPECT_EQ(events[0].token_bought_address, events[0].token0_address);
  EXPECT_EQ(events[0].token_sold_address, events[0].token1_address);
  EXPECT_EQ(events[0].token_bought_symbol, "AAA");
  EXPECT_EQ(events[0].token_sold_symbol, "BBB");
  EXPECT_EQ(events[1].token_bought_address, events[1].token1_address) << "amount0 zero: token1 bought";
  EXPECT_FALSE(events[2].token_bought_address) << "no amount1: unchanged";
  EXPECT_FALSE(events[3].token_bought_address) << "amount0 does not parse: unchanged";

  std::vector<SwapEvent> no_infos = {direction_record("-5", "9")};
  // With no metadata the addresses are still assigned, but symbols stay empty.
  v3::enrich_trade_direction(no_infos, {});
  EXPECT_TRUE(no_infos[0].token_bought_address);
  EXPECT_FALSE(no_infos[0].token_bought_symbol);
}

TEST(DecimalAmounts, ExactDecimalRoundedOnce) {
  struct Case {
    std::string digits;
    std::uint32_t decimals;
    std::optional<double> value;
  };
  // Decimals of 77 or fewer are accepted and 78 refused. Signed and empty texts are refused. The
  // 30-digit row with 18 decimals is exactly 123456789012.345678901234567890, where dividing two
  // doubles would round twice.
  const Case cases[] = {
      {"1000000000000000000", 18, 1.0},
      {"1000000000000000000", 0, 1e18},
      {"2500000", 6, 2.5},
      {"1500000", 6, 1.5},
      {"1", 18, 1e-18},
      {"0", 6, 0.0},
      {"-5", 6, std::nullopt},
      {"5", 78, std::nullopt},
      {"5", 77, 5e-77},
      {"", 6, std::nullopt},
      // A value that two divided doubles would get wrong in the last digit.
      {"123456789012345678901234567890", 18, 123456789012.34567890123456789},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", 18,
       1.157920892373162e59},
  };
  for (const auto& c : cases) {
    const auto v = scaled_decimal(c.digits, c.decimals);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.digits;
    if (v && c.value) EXPECT_DOUBLE_EQ(*v, *c.value) << c.digits;
  }
  // Exact equality here, not the few-ulp tolerance of EXPECT_DOUBLE_EQ, proves the result is
  // rounded only once.
  EXPECT_EQ(*scaled_decimal("123456789012345678901234567890", 18), 123456789012.34567890123456789);
}

TEST(DecimalAmounts, PickTheMatchingDecimalsPerSide) {
  SwapEvent e = SwapEvent::make(1, "0x", 0, "uniswap_v2", "0x");
  e.token0_address = "0xA";
  e.token1_address = "0xB";
  e.token0_decimals = 6;
  e.token1_decimals = 18;
  e.token_bought_address = "0xA";
  e.token_bought_amount_raw = "2500000";
  e.token_sold_address = "0xC";  // neither token: token1's decimals
  e.token_sold_amount_raw = "1000000000000000000";
  SwapEvent negative = e;
  negative.token_bought_amount_raw = "-9";
  SwapEvent missing = e;
  missing.token1_decimals.reset();
  std::vector<SwapEvent> events = {e, negative, missing};
  // Each side takes the decimals of the token whose address it matches, else token1's. Bought
  // matches token0, so 2500000 / 10^6 = 2.5; sold matches neither, so 10^18 / 10^18 = 1.0.
  v2::calculate_decimal_amounts(events);
  EXPECT_EQ(events[0].token_bought_amount, 2.5);
  EXPECT_EQ(events[0].token_sold_amount, 1.0);
  EXPECT_FALSE(events[1].token_bought_amount) << "a signed text is refused";
  // Without token1 decimals only the sold side is left empty, and the bought side still scales by
  // token0's 6.
  EXPECT_EQ(events[2].token_bought_amount, 2.5);
  EXPECT_FALSE(events[2].token_sold_amount) << "no decimals for that side";
}

TEST(SwapEventRecord, EnrichedFieldAccessors) {
  SwapEvent e = SwapEvent::make(1, "0x", 0, "uniswap_v2", "0x");
  EXPECT_FALSE(e.get_enriched_string("token0_symbol"));
  EXPECT_FALSE(e.get_enriched_u8("token0_decimals"));
  e.add_enriched_field("token0_decimals", std::uint64_t{18});
  EXPECT_EQ(e.get_enriched_u8("token0_decimals"), 18);
  EXPECT_FALSE(e.get_enriched_string("token0_decimals"));
  e.add_enriched_field("token0_symbol", "USDC");
  EXPECT_EQ(e.get_enriched_string("token0_symbol"), "USDC");
  EXPECT_FALSE(e.get_enriched_u8("token0_symbol"));
  e.add_enriched_field("x", std::uint64_t{300});
  // get_enriched_u8 keeps the low 8 bits of an unsigned value: 300 - 256 = 44.
  EXPECT_EQ(e.get_enriched_u8("x"), 44);
  e.add_enriched_field("x", 18.0);
  EXPECT_FALSE(e.get_enriched_u8("x")) << "a float is not an integer; the second value replaced the first";
  e.add_enriched_field("x", std::int64_t{-1});
  EXPECT_FALSE(e.get_enriched_u8("x"));
  // A NaN double is stored as JSON null.
  e.add_enriched_field("nan", std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(e.enriched_fields.at("nan").is_null());
  // The copy's maps are independent, so changes to the copy leave the original's symbol and its
  // empty decoded fields as they were.
  SwapEvent copy = e;
  copy.enriched_fields["token0_symbol"] = "DAI";
  copy.decoded_fields["k"] = 1;
  EXPECT_EQ(e.get_enriched_string("token0_symbol"), "USDC");
  EXPECT_TRUE(e.decoded_fields.empty());
}

}  // namespace
