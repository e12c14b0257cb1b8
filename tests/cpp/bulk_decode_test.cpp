// The bulk path's transforming side: batch arrays, block and contract answers,
// swap rows from logs and the Arrow columns written from them.
#include <gtest/gtest.h>

#include "parse_address.hpp"

#include <boost/json/parse.hpp>

#include "rpc/batch_codec.hpp"
#include "bulk/chain_reads.hpp"
#include "facts/token_reading.hpp"
#include "columns/swap_row_columns.hpp"
#include "swaps/swap_row.hpp"
#include "chain/address.hpp"
#include "chain/decimal.hpp"
#include "chain/hex.hpp"
#include "chain/topics.hpp"
#include "protocols/uniswap_v2.hpp"
#include "protocols/uniswap_v3.hpp"
#include "columns/arrow_batch.hpp"

namespace json = boost::json;
using namespace quorvane;
using namespace quorvane::bulk;
using namespace quorvane::swaps;
using namespace quorvane::columns;
using namespace quorvane::rpc;

namespace {

// from_hex's result is dereferenced unchecked, so every fixture must be valid hex.
chain::Bytes bytes_of(std::string_view hex) { return *chain::from_hex(hex); }

// Builds a 32-byte big-endian two's-complement word: a negative value fills every byte with 0xff,
// then the low 8 bytes take the value, so -5 ends in fb and is ff everywhere above.
chain::Word word_of(std::int64_t v) {
  chain::Word w{};
  const auto u = static_cast<std::uint64_t>(v);
  std::fill(w.begin(), w.end(), v < 0 ? 0xff : 0x00);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(u >> (8 * i));
  return w;
}

// Test addresses differ only in their last byte, with the first fixed at 0x11, so none of them is
// the zero address.
chain::Address address_of(std::uint8_t n) {
  chain::Address a{};
  a[0] = 0x11;
  a[19] = n;
  return a;
}

// An indexed address topic: the 20 address bytes fill the last 20 of the 32, after 12 zero bytes.
chain::Hash32 topic_of(const chain::Address& a) {
  chain::Hash32 t{};
  std::copy(a.begin(), a.end(), t.begin() + 12);
  return t;
}

// Builds a swap log for either version: a per-version emitter, the event topic, two indexed
// address topics, and one data word per amount. Callers pass four amounts for V2 and five for V3;
// a shorter list makes a log the decoders skip.
chain::Log swap_log(bool v3, std::uint64_t block, std::uint64_t index, std::vector<std::int64_t> amounts) {
  chain::Log log;
  log.address = address_of(static_cast<std::uint8_t>(v3 ? 0x33 : 0x22));
  log.topics.push_back(v3 ? chain::uniswap_v3_swap_topic() : chain::uniswap_v2_swap_topic());
  log.topics.push_back(topic_of(address_of(1)));
  log.topics.push_back(topic_of(address_of(2)));
  for (auto a : amounts) {
    const auto w = word_of(a);
    log.data.insert(log.data.end(), w.begin(), w.end());
  }
  log.block_number = block;
  log.log_index = index;
  // The transaction hash holds the block in its first byte and the log index in its last, so while
  // both stay under 256, logs at different positions get different hashes.
  chain::Hash32 hash{};
  hash[0] = static_cast<std::uint8_t>(block);
  hash[31] = static_cast<std::uint8_t>(index);
  log.transaction_hash = hash;
  return log;
}

// encode_batch numbers calls from the given first id, 10 here, so the third call gets id 12;
// decode_batch matches answers to calls by id, not by position.
TEST(BulkBatchCodec, MatchesAnswersById) {
  std::vector<RpcCall> calls = {{"eth_blockNumber", {}}, {"eth_chainId", {}}, {"eth_call", {}}};
  const auto body = encode_batch(calls, 10);
  const auto doc = json::parse(body);
  ASSERT_EQ(doc.as_array().size(), 3u);
  EXPECT_EQ(doc.as_array()[2].as_object().at("id").as_int64(), 12);

  // Out of order, one error, one stray id: each call gets its own.
  auto out = decode_batch(
      R"([{"jsonrpc":"2.0","id":11,"result":"0x1"},{"jsonrpc":"2.0","id":99,"result":"0x5"},
          {"jsonrpc":"2.0","id":10,"result":"0x10"},{"jsonrpc":"2.0","id":12,"error":{"code":3,"message":"execution reverted"}}])",
      3, 10);
  // The outer result succeeds and each entry is its own Result: id 12's revert fails only the
  // third call, and the stray id 99 is ignored.
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[0]->as_string(), "0x10");
  EXPECT_EQ((*out)[1]->as_string(), "0x1");
  EXPECT_FALSE((*out)[2].ok());
}

// Two answers for id 1 and none for id 2 fail both calls; a doubled id picks neither answer.
TEST(BulkBatchCodec, MissingAndDoubledAnswersAreErrorsOfTheirCalls) {
  auto out = decode_batch(R"([{"id":1,"result":"0x1"},{"id":1,"result":"0x2"}])", 2, 1);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE((*out)[0].ok());
  EXPECT_FALSE((*out)[1].ok());
}

// A body that is not a batch array (a single error object, text that is not JSON, or a JSON
// string) fails decode_batch outright, and refuses_batches reads that as the endpoint declining
// batches. HTTP 413 counts as a refusal too; 429 and timeouts do not.
TEST(BulkBatchCodec, AWholeRefusalIsTold) {
  const char* refusals[] = {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch requests are not supported"}})",
                            "not json", R"("a string")"};
  for (const char* body : refusals) {
    auto out = decode_batch(body, 2, 1);
    ASSERT_FALSE(out.ok()) << body;
    EXPECT_TRUE(refuses_batches(out.error())) << body;
  }
  EXPECT_FALSE(refuses_batches(ErrorReport(ErrorCause::HttpStatus, "HTTP error 429", 429)));
  EXPECT_FALSE(refuses_batches(ErrorReport(ErrorCause::Timeout, "timeout")));
  EXPECT_TRUE(refuses_batches(ErrorReport(ErrorCause::HttpStatus, "HTTP error 413", 413)));
}

// A value without the decoder's size estimates, which may differ where an
// answer repeats a member (the fast reading counts both).
json::value without_sizes(json::value v) {
  if (auto* o = v.if_object()) {
    o->erase(kTextBytes);
    // The recursion removes kTextBytes at every depth, because the decoder also adds it to nested
    // objects such as the transactions inside a block.
    for (auto& [key, member] : *o) member = without_sizes(std::move(member));
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) item = without_sizes(std::move(item));
  }
  return v;
}

// The fast reading of batch answers must read every answer as the general one
// does, or decline it and leave it to the general one.
TEST(BulkBatchCodec, FastAndGeneralReadingsAgree) {
  // A Keep lists the members to retain; parties keeps hash, from and to and drops the rest.
  const Keep parties{{{"hash"}, {"from"}, {"to"}}};
  // Forty nested arrays, the case the bodies list marks as too deep.
  const std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
  // The bodies cover repeated members, ids as text or as negative, fractional and huge numbers,
  // numbers past 64 bits, deep nesting, escapes, non-arrays, a single object, invalid UTF-8, and
  // an answer that already holds a text_bytes member.
  const std::vector<std::string> bodies = {
      R"([{"jsonrpc":"2.0","id":1,"result":{"hash":"0xab","from":"0x01","to":null,"input":"0xffff","v":"0x1"}},
          {"jsonrpc":"2.0","id":2,"result":[1,-2,3.5,true,null,"x",{"a":{"b":[]}}]}])",
      // later duplicate members win; ids as decimal text; a null error beside a result
      R"([{"id":"1","result":"0x1","result":"0x2"},{"id":2,"error":null,"result":{"from":"0x1","from":"0x2"}}])",
      R"([{"id":1,"error":{"code":3,"message":"execution reverted","data":"0x08c379a0"}},{"id":2}])",
      R"([{"id":-1,"result":1},{"id":1.0,"result":1},{"id":"01","result":1},{"id":2,"result":18446744073709551615}])",
      R"([{"id":1,"result":123456789012345678901234567890},{"id":2,"result":1}])",  // beyond 64 bits
      R"([{"id":1,"result":)" + deep + R"(},{"id":2,"result":1}])",                     // too deep
      R"([{"id":1,"result":"\u00e9\n"},{"id":2,"result":{"hash":"\"quoted\""}}])",
      R"([{"id":1,"result":1e400}])", "[1, 2, \"x\"]", "[]", "{\"id\":1,\"result\":1}", "nope", "[\"\xff\"]",
      R"([{"id":1,"result":{"hash":"0x1","quorvane:text_bytes":7}},{"id":2,"result":[{"to":"0x2","x":1},5]}])",
  };
  for (const auto& body : bodies) {
    for (const Keep* keep : {static_cast<const Keep*>(nullptr), &parties}) {
      // The first call is never trimmed; the second is trimmed by parties on the second pass of
      // the loop.
      const std::vector<const Keep*> keeps = {nullptr, keep};
      auto fast = decode_batch(body, keeps, 1);
      auto general = decode_batch_general(body, keeps, 1);
      // Both readings must agree on whether the whole body fails, and on the message when it does.
      ASSERT_EQ(fast.ok(), general.ok()) << body;
      if (!fast.ok()) {
        EXPECT_EQ(fast.error().message(), general.error().message()) << body;
        continue;
      }
      for (std::size_t k = 0; k < 2; ++k) {
        const auto& a = (*fast)[k];
        const auto& b = (*general)[k];
        ASSERT_EQ(a.ok(), b.ok()) << body << " call " << k;
        if (a.ok()) {
          EXPECT_EQ(without_sizes(*a), without_sizes(*b)) << body << " call " << k;
        } else {
          EXPECT_EQ(a.error().message(), b.error().message()) << body << " call " << k;
        }
      }
    }
  }
}

// Keeps nest: block keeps number and transactions, and each transaction object inside is kept by
// listed, while a string item such as a bare hash stays as it is.
TEST(BulkBatchCodec, AKeptAnswerHoldsOnlyWhatItsReaderLooksAt) {
  const Keep listed{{{"hash"}, {"from"}}};
  const Keep block{{{"number"}, {"transactions", &listed}}};
  const std::string tx = R"({"hash":"0xaa","from":"0xbb","input":"0x)" + std::string(3000, 'f') +
                         R"(","quorvane:text_bytes":1,"accessList":[]})";
  // The expected size is computed on the full object, so it counts the 3000-digit input that
  // trimming removes.
  const auto full = json::parse(tx).as_object();
  const std::vector<const Keep*> keeps = {&listed, &listed, &block};
  const auto body = R"([{"id":1,"result":)" + tx + R"(},{"id":2,"result":[)" + tx + "," + tx +
                    R"(]},{"id":3,"result":{"number":"0x1","hash":"0xcc","transactions":[)" + tx + R"(,"0xdd"]}}])";
  auto out = decode_batch(body, keeps, 1);
  ASSERT_TRUE(out.ok());
  // Each kept transaction holds hash, from and the size entry; input and accessList are gone.
  const json::object want{{"hash", "0xaa"}, {"from", "0xbb"}, {kTextBytes, approx_text_bytes(full)}};
  EXPECT_EQ((*out)[0]->as_object(), want);
  for (const auto& item : (*out)[1]->as_array()) EXPECT_EQ(item.as_object(), want);
  const auto& b = (*out)[2]->as_object();
  // The block's hash is not in its Keep, so it is dropped.
  EXPECT_EQ(b.size(), 3u);  // number, transactions and the size
  EXPECT_FALSE(b.contains("hash"));
  EXPECT_EQ(b.at("transactions").as_array()[0].as_object(), want);
  EXPECT_EQ(b.at("transactions").as_array()[1], "0xdd");
  EXPECT_GT(approx_text_bytes(full), 3000u);
}

// parse_block checks the block number asked for and gives the timestamp, the hash, the parent
// hash, and each transaction's parties, found by transaction hash.
TEST(BulkChainReads, BlockGivesTimestampAndParties) {
  const auto block = json::parse(R"({"number":"0x10","timestamp":"0x65","hash":"0x)" + std::string(64, 'd') +
                                 R"(","parentHash":"0x)" + std::string(64, 'e') + R"(",
      "transactions":[{"hash":"0x)" + std::string(64, 'b') + R"(","from":"0x)" + std::string(40, '1') + R"(","to":null},
                      {"hash":"0x)" + std::string(64, 'a') + R"(","from":"0x)" + std::string(40, '2') + R"(","to":"0x)" + std::string(40, '3') + R"("}]})");
  auto info = parse_block(block, 16);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->has_value());
  // The timestamp 0x65 is 101.
  EXPECT_EQ((*info)->timestamp, 101);
  chain::Hash32 d{}, e{};
  d.fill(0xdd);
  e.fill(0xee);
  EXPECT_EQ((*info)->hash, d);
  EXPECT_EQ((*info)->parent_hash, e);
  chain::Hash32 a{}, b{}, c{};
  a.fill(0xaa);
  b.fill(0xbb);
  c.fill(0xcc);
  // find returns null for a hash not in the block, such as the 0xcc one.
  ASSERT_NE((*info)->find(a), nullptr);
  EXPECT_TRUE((*info)->find(a)->to.has_value());
  ASSERT_NE((*info)->find(b), nullptr);
  EXPECT_FALSE((*info)->find(b)->to.has_value());  // a contract creation
  EXPECT_EQ((*info)->find(c), nullptr);
  // Another block than asked for would date other swaps.
  EXPECT_FALSE(parse_block(block, 17).ok());
  // With only a number the block fails, while one with a timestamp and a null hash passes with no
  // hash.
  EXPECT_FALSE(parse_block(json::parse(R"({"number":"0x10"})"), 16).ok());
  // A block without its hash still dates its swaps; the hash is then unknown.
  auto unhashed = parse_block(json::parse(R"({"number":"0x10","timestamp":"0x1","hash":null})"), 16);
  ASSERT_TRUE(unhashed.ok() && unhashed->has_value());
  EXPECT_FALSE((*unhashed)->hash.has_value());
  // JSON null is an unknown block: a success with no value.
  EXPECT_FALSE(parse_block(json::parse("null"), 16)->has_value());
}

// read_symbol and read_decimals read call results under two rule sets: streams() accepts only an
// ABI string as a symbol, bulk() a bytes32 one as well, and their decimals rules differ as the
// cases show.
TEST(TokenReading, SymbolsAndDecimalsOnEachSurface) {
  using facts::TokenReading;
  struct Case {
    const char* hex;
    std::optional<std::string> streams;  // the client's streams: ABI strings only
    std::optional<std::string> bulk;     // the bulk surface: bytes32 too
  };
  // The ABI case is three words: an offset of 0x20, a length of 4, then the four characters padded
  // to a word.
  const Case symbols[] = {
      // ABI string "USDC"
      {"0x0000000000000000000000000000000000000000000000000000000000000020"
       "0000000000000000000000000000000000000000000000000000000000000004"
       "5553444300000000000000000000000000000000000000000000000000000000",
       "USDC", "USDC"},
      // bytes32 "MKR", zero bytes trimmed
      {"0x4d4b520000000000000000000000000000000000000000000000000000000000", std::nullopt, "MKR"},
      // bytes32 that is not UTF-8
      {"0xff4b520000000000000000000000000000000000000000000000000000000000", std::nullopt, std::nullopt},
      // bytes32 with a zero byte inside
      {"0x4d004b0000000000000000000000000000000000000000000000000000000000", std::nullopt, std::nullopt},
      // all zero reads as an ABI string first: offset 0, length 0 (on the bulk
      // surface an empty symbol is none)
      {"0x0000000000000000000000000000000000000000000000000000000000000000", "", std::nullopt},
      {"0x4d4b52", std::nullopt, std::nullopt},
  };
  for (const auto& c : symbols) {
    EXPECT_EQ(facts::read_symbol(bytes_of(c.hex), TokenReading::streams()), c.streams) << c.hex;
    EXPECT_EQ(facts::read_symbol(bytes_of(c.hex), TokenReading::bulk()), c.bulk) << c.hex;
  }
  struct DecimalsCase {
    std::string hex;
    std::optional<std::uint8_t> streams;  // the low byte of the first word
    std::optional<std::uint8_t> bulk;     // only a word that is a uint8
  };
  // For the word ending in 0112, streams takes the low byte 0x12, 18, while bulk refuses a value
  // above 255. A one-byte answer is none on both surfaces.
  const DecimalsCase decimals[] = {
      {"0x" + std::string(62, '0') + "12", 18, 18},
      {"0x" + std::string(60, '0') + "0112", 18, std::nullopt},
      {"0x12", std::nullopt, std::nullopt},
      // Decimals no amount can be scaled by (past 77) are none on the bulk surface.
      {"0x" + std::string(64, '0'), 0, 0},
      {"0x" + std::string(62, '0') + "28", 40, 40},
      {"0x" + std::string(62, '0') + "4d", 77, 77},
      {"0x" + std::string(62, '0') + "4e", 78, std::nullopt},
      {"0x" + std::string(62, '0') + "ff", 255, std::nullopt},
  };
  for (const auto& c : decimals) {
    EXPECT_EQ(facts::read_decimals(bytes_of(c.hex), TokenReading::streams()), c.streams) << c.hex;
    EXPECT_EQ(facts::read_decimals(bytes_of(c.hex), TokenReading::bulk()), c.bulk) << c.hex;
  }
}

TEST(BulkChainReads, RoundDataReadsSignedAnswers) {
  std::string hex = "0x";
  // read_round reads five signed words; the checks take the second as the answer and the fourth as
  // updated_at.
  for (std::int64_t v : {std::int64_t{7}, std::int64_t{250000000000}, std::int64_t{0}, std::int64_t{1700000000}, std::int64_t{7}}) hex += chain::to_hex(word_of(v), false);
  auto round = read_round(bytes_of(hex));
  ASSERT_TRUE(round);
  EXPECT_EQ(static_cast<std::int64_t>(round->answer), 250000000000);
  EXPECT_EQ(round->updated_at, 1700000000u);
  hex = "0x";
  for (std::int64_t v : {std::int64_t{7}, std::int64_t{-5}, std::int64_t{0}, std::int64_t{1}, std::int64_t{7}}) hex += chain::to_hex(word_of(v), false);
  EXPECT_EQ(static_cast<std::int64_t>(read_round(bytes_of(hex))->answer), -5);
  // Two zero words are too short for a round and give nothing.
  EXPECT_FALSE(read_round(bytes_of("0x" + std::string(128, '0'))));
}

// The lean decode gives what the streams' record decoders give, log for log.
TEST(BulkSwapRows, AgreeWithTheRecordDecoders) {
  // V2 logs come before V3 ones, so the V2 events followed by the V3 events line up with rows in
  // log order, as the cell-by-cell comparison needs.
  const std::vector<chain::Log> logs = {
      swap_log(false, 5, 0, {1000, 0, 0, 997}),   // token0 in
      swap_log(false, 5, 1, {0, 2000, 1990, 0}),  // token1 in
      swap_log(true, 6, 0, {-300, 500, 1, 1, 1}), // token0 out
      swap_log(true, 6, 1, {700, -650, 1, 1, 1}), // token1 out
      swap_log(true, 6, 2, {-1, -2, 1, 1, 1}),    // both negative: a negative "sold"
      swap_log(false, 7, 0, {0, 0}),              // too short: skipped by both
  };
  std::vector<SwapRow> rows;
  decode_swaps(logs, rows);
  auto v2 = protocols::uniswap_v2::extract_swaps(logs);
  auto v3 = protocols::uniswap_v3::extract_swaps(logs);
  ASSERT_EQ(rows.size(), v2.size() + v3.size());
  // Empty RowFacts carry no block or tokens, so only the columns taken from the log itself hold
  // values.
  std::vector<RowFacts> facts(rows.size());
  auto batch = write_columns(rows, facts, ColumnOptions{});
  ASSERT_TRUE(batch.ok());
  std::vector<SwapEvent> expected = v2;
  expected.insert(expected.end(), v3.begin(), v3.end());
  auto reference = create_batch_from_swap_events(expected);
  ASSERT_TRUE(reference.ok());
  ASSERT_EQ(batch->num_rows(), reference->num_rows());
  // Only the swap-event columns are compared; the bulk batch carries five more after them.
  for (std::size_t c = 0; c < kSwapEventColumnCount; ++c) {
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      EXPECT_EQ(batch->cell(c, r), reference->cell(c, r)) << swap_event_schema()[c].name << " row " << r;
    }
  }
}

// order_and_dedupe sorts by block, then by log index, and drops the second copy of block 9, index
// 1.
TEST(BulkSwapRows, OrderedAndDeduplicated) {
  std::vector<chain::Log> logs = {swap_log(false, 9, 1, {1, 0, 0, 1}), swap_log(false, 8, 4, {1, 0, 0, 1}),
                                  swap_log(false, 9, 1, {1, 0, 0, 1}), swap_log(false, 9, 0, {1, 0, 0, 1})};
  std::vector<SwapRow> rows;
  decode_swaps(logs, rows);
  order_and_dedupe(rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::make_pair(rows[0].block, rows[0].log_index), std::make_pair(8ul, 4ul));
  EXPECT_EQ(std::make_pair(rows[1].block, rows[1].log_index), std::make_pair(9ul, 0ul));
  EXPECT_EQ(std::make_pair(rows[2].block, rows[2].log_index), std::make_pair(9ul, 1ul));
}

// parse_address is dereferenced unchecked, so the text must be a valid address.
TokenFacts token(std::string_view checksum, std::optional<std::string> symbol, std::optional<std::uint8_t> decimals) {
  TokenFacts t;
  t.address = *parse_address(checksum);
  t.checksum = checksum;
  t.symbol = std::move(symbol);
  t.decimals = decimals;
  return t;
}

// Amounts become doubles exactly as their decimal text parses: small ones,
// either side of 2^53, 2^64 and 2^128, random ones of every width up to 160
// bits, and exact ties between two doubles (an odd 54-bit number times 5^d,
// over 10^d).
TEST(BulkColumns, DecimalAmountsAreTheirTextParsed) {
  // amount is the low 64 bits of the raw value and high the next 64; beyond_128_bits sets a byte
  // above both.
  struct Case {
    std::uint64_t amount;
    std::uint8_t decimals;
    std::uint64_t high = 0;  // the 64 bits above `amount`
    bool beyond_128_bits = false;
  };
  const std::uint64_t p53 = std::uint64_t{1} << 53;
  std::vector<Case> cases = {
      {0, 6},        {1, 0},         {1, 22},        {3, 23},       {7, 77},           {p53 - 1, 6},
      {p53 - 1, 18}, {p53, 18},      {p53 + 1, 18},  {p53 - 1, 22}, {p53 + 1, 22},     {123456789, 7},
      {UINT64_MAX, 0}, {UINT64_MAX, 18}, {UINT64_MAX, 22}, {UINT64_MAX, 23}, {1000000000000000001, 18},
      {0, 18, 1},    {UINT64_MAX, 18, UINT64_MAX}, {UINT64_MAX, 22, UINT64_MAX}, {5, 20, 1000},
      {1, 18, 0, true},
  };
  // An xorshift generator with a fixed seed, so the random cases are the same on every run.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::uint8_t d = 0; d <= 23; ++d) {
    for (int bits = 50; bits <= 64; ++bits) {
      // For each decimals count from 0 to 23: twenty values of each width from 50 to 64 bits, with
      // the top bit forced so the width is exact.
      for (int k = 0; k < 20; ++k) cases.push_back({next() >> (64 - bits) | std::uint64_t{1} << (bits - 1), d});
    }
    for (int bits = 1; bits <= 64; ++bits) {
      // Then five 128-bit values for each width of the high half, 1 to 64 bits, with random low
      // halves.
      for (int k = 0; k < 5; ++k) cases.push_back({next(), d, next() >> (64 - bits) | std::uint64_t{1} << (bits - 1)});
    }
  }
  std::uint64_t five = 1;
  for (std::uint8_t d = 0; d <= 4; ++d, five *= 5) {
    // Ties: next() >> 11 has 53 bits, and setting p53 and bit 0 gives an odd 54-bit n. n times 5^d
    // over 10^d is n over 2^d, which needs 54 significant bits and so lies halfway between two
    // doubles. With d at most 4, n times 625 stays under 2^64.
    for (int k = 0; k < 50; ++k) cases.push_back({((next() >> 11) | p53 | 1) * five, d});
  }
  std::vector<chain::Log> logs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own log index; words 0 and 3, the nonzero amounts of {1, 0, 0, 1}, are
    // then overwritten with the case's value.
    logs.push_back(swap_log(false, 5, i, {1, 0, 0, 1}));
    for (const std::size_t word : {0, 3}) {
      for (int b = 0; b < 8; ++b) {
        // Byte 31-b is the b-th lowest byte of amount and byte 23-b the b-th of high, in
        // big-endian order; byte 12 lies above bit 128 but within 160.
        logs.back().data[32 * word + 31 - b] = static_cast<std::uint8_t>(cases[i].amount >> (8 * b));
        logs.back().data[32 * word + 23 - b] = static_cast<std::uint8_t>(cases[i].high >> (8 * b));
      }
      if (cases[i].beyond_128_bits) logs.back().data[32 * word + 12] = 0x01;
    }
  }
  std::vector<SwapRow> rows;
  decode_swaps(logs, rows);
  ASSERT_EQ(rows.size(), cases.size());
  std::vector<TokenFacts> tokens;
  // RowFacts below point into tokens, so the reserve keeps those pointers valid while push_back
  // goes on.
  tokens.reserve(2 * rows.size());
  std::vector<RowFacts> facts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Both tokens take the case's decimals, so the sold and bought amounts are checked against the
    // same scale.
    tokens.push_back(token("0x4444444444444444444444444444444444444444", "AAA", cases[i].decimals));
    tokens.push_back(token("0x5555555555555555555555555555555555555555", "BBB", cases[i].decimals));
    facts.push_back({nullptr, &tokens[2 * i], &tokens[2 * i + 1], std::nullopt});
  }
  auto batch = write_columns(rows, facts, ColumnOptions{});
  ASSERT_TRUE(batch.ok());
  const auto bought = *swap_event_column_index("token_bought_amount");
  const auto bought_raw = *swap_event_column_index("token_bought_amount_raw");
  const auto sold = *swap_event_column_index("token_sold_amount");
  const auto sold_raw = *swap_event_column_index("token_sold_amount_raw");
  for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
    const auto d = cases[static_cast<std::size_t>(r)].decimals;
    for (const auto [amount, raw] : {std::pair{bought, bought_raw}, std::pair{sold, sold_raw}}) {
      const auto text = std::get<std::string_view>(batch->cell(raw, r));
      // The expected double is the raw text scaled by scaled_decimal. Where that gives nothing the
      // cell must be null; otherwise the two must be exactly equal.
      const auto want = chain::scaled_decimal(text, d);
      const auto cell = batch->cell(amount, r);
      ASSERT_EQ(want.has_value(), std::holds_alternative<double>(cell)) << text << " e-" << int(d);
      if (want) ASSERT_EQ(std::get<double>(cell), *want) << text << " e-" << int(d);
    }
  }
}

// The tokens cover two well-known addresses, a dollar-like symbol at an unlisted address, a plain
// token, one with no symbol or decimals, and one with 200 decimals.
TEST(BulkColumns, EnrichedValuesPerRow) {
  const auto weth = token("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2", "WETH", 18);
  const auto usdc = token("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48", "USDC", 6);
  const auto xusd = token("0x1111111111111111111111111111111111111111", "xUSD", 6);
  const auto tkn = token("0x2222222222222222222222222222222222222222", "TKN", 18);
  const auto broken = token("0x3333333333333333333333333333333333333333", std::nullopt, std::nullopt);
  const auto absurd = token("0x4444444444444444444444444444444444444444", "ABS", 200);
  BlockInfo block;
  block.number = 5;
  block.timestamp = 1700000000;

  // V2 rows: WETH in for USDC out; TKN in for xUSD out; WETH/TKN at a price;
  // one token without metadata; no facts at all.
  std::vector<chain::Log> logs = {swap_log(false, 5, 0, {2000000000000000000, 0, 0, 5000000000}),
                                  swap_log(false, 5, 1, {3000000000000000000, 0, 0, 4000000}),
                                  swap_log(false, 5, 2, {0, 1000000000000000000, 500000000000000000, 0}),
                                  swap_log(false, 5, 3, {1, 0, 0, 1}), swap_log(false, 5, 4, {1, 0, 0, 1}),
                                  swap_log(false, 5, 5, {0, 7, 3000000, 0}), swap_log(false, 5, 6, {5, 0, 0, 9})};
  std::vector<SwapRow> rows;
  decode_swaps(logs, rows);
  // Row 4 keeps default facts, so its token and transaction columns stay empty.
  std::vector<RowFacts> facts(rows.size());
  // Pools whose factory owns up to them: only those are valued.
  const chain::Address factory = address_of(0xfa);
  // The fields as used here are: block, token0, token1, an optional dollar price for weth, and the
  // pool's factory.
  facts[0] = {&block, &weth, &usdc, std::nullopt, &factory};
  facts[1] = {&block, &tkn, &xusd, std::nullopt, &factory};
  facts[2] = {&block, &weth, &tkn, 2500.0, &factory};
  facts[3] = {&block, &tkn, &broken, 2500.0, &factory};
  facts[5] = {&block, &usdc, &broken, std::nullopt, &factory};
  facts[6] = {&block, &usdc, &absurd, std::nullopt, &factory};
  auto batch = write_columns(rows, facts, ColumnOptions{});
  ASSERT_TRUE(batch.ok());
  auto col = [](const char* name) { return *swap_event_column_index(name); };
  auto text = [&](const char* name, std::int64_t row) -> std::optional<std::string> {
    auto cell = batch->cell(col(name), row);
    if (std::holds_alternative<std::monostate>(cell)) return std::nullopt;
    return std::string(std::get<std::string_view>(cell));
  };
  auto number = [&](const char* name, std::int64_t row) -> std::optional<double> {
    auto cell = batch->cell(col(name), row);
    if (std::holds_alternative<std::monostate>(cell)) return std::nullopt;
    return std::get<double>(cell);
  };
  EXPECT_EQ(std::get<std::int64_t>(batch->cell(col("block_timestamp"), 0)), 1700000000);
  EXPECT_EQ(text("token_sold_symbol", 0), "WETH");
  EXPECT_EQ(text("token_bought_symbol", 0), "USDC");
  // Row 0 sells 2 weth for 5000000000 raw usdc at 6 decimals: 5000 bought, and that usdc side
  // values the swap at 5000 directly.
  EXPECT_EQ(number("token_bought_amount", 0), 5000.0);
  EXPECT_EQ(number("value_usd", 0), 5000.0);
  EXPECT_EQ(text("value_usd_method", 0), "stable_passthrough");
  // A token named like a dollar at an address no one listed values nothing here;
  // under the client's rule its symbol would.
  EXPECT_EQ(number("value_usd", 1), std::nullopt);
  EXPECT_EQ(text("value_usd_method", 1), std::nullopt);
  ColumnOptions by_symbol;
  // Resolving network 1 turns on valuation by stable symbol, so row 1's xUSD side, 4000000 at 6
  // decimals, gives 4.
  by_symbol.network = quorvane::facts::NetworkAddresses::resolve(1, std::nullopt);
  auto symbol_batch = write_columns(rows, facts, by_symbol);
  ASSERT_TRUE(symbol_batch.ok());
  EXPECT_EQ(std::get<double>(symbol_batch->cell(col("value_usd"), 1)), 4.0);
  EXPECT_EQ(std::get<std::string_view>(symbol_batch->cell(col("value_usd_method"), 1)), "stable_symbol_passthrough");
  EXPECT_EQ(text("token_sold_symbol", 2), "TKN");
  // Row 2 sells TKN and buys 500000000000000000 weth at 18 decimals, 0.5, which at the given 2500
  // is 1250.
  EXPECT_EQ(number("value_usd", 2), 0.5 * 2500.0);
  EXPECT_EQ(text("value_usd_method", 2), "weth_chainlink");
  // A token without metadata: the direction still comes from the addresses;
  // that side has no symbol and no decimal amount, the other side has both.
  EXPECT_EQ(text("token1_address", 3), broken.checksum);
  EXPECT_EQ(text("token0_symbol", 3), "TKN");
  EXPECT_EQ(text("token1_symbol", 3), std::nullopt);
  EXPECT_EQ(text("token_sold_address", 3), tkn.checksum);
  EXPECT_EQ(text("token_bought_address", 3), broken.checksum);
  EXPECT_EQ(text("token_bought_symbol", 3), std::nullopt);
  EXPECT_EQ(number("token_bought_amount", 3), std::nullopt);
  // Row 3 sells 1 raw TKN at 18 decimals: 1e-18.
  EXPECT_EQ(number("token_sold_amount", 3), 1e-18);
  EXPECT_EQ(number("value_usd", 3), std::nullopt);
  EXPECT_EQ(text("token_sold_amount_raw", 3), "1");
  EXPECT_EQ(text("token0_address", 4), std::nullopt);
  EXPECT_EQ(text("tx_from", 4), std::nullopt);
  // A stablecoin side values the swap whatever the other side lacks.
  EXPECT_EQ(text("token_sold_address", 5), broken.checksum);
  EXPECT_EQ(number("token_sold_amount", 5), std::nullopt);
  // Row 5 buys 3000000 raw usdc at 6 decimals, 3 dollars, although the sold side has no decimals.
  EXPECT_EQ(number("value_usd", 5), 3.0);
  EXPECT_EQ(text("value_usd_method", 5), "stable_passthrough");
  // Decimals past 77 give no decimal amount; the raw one stays.
  EXPECT_EQ(number("token_bought_amount", 6), std::nullopt);
  EXPECT_EQ(text("token_bought_amount_raw", 6), "9");
  // Row 6 sells 5 raw usdc, 5e-6 dollars, while the 200-decimal bought side gets no amount.
  EXPECT_EQ(number("value_usd", 6), 5e-6);

  // Without timestamps and USD those columns stay empty.
  auto bare = write_columns(rows, facts, ColumnOptions{false, false, std::nullopt});
  ASSERT_TRUE(bare.ok());
  for (std::int64_t r = 0; r < bare->num_rows(); ++r) {
    EXPECT_TRUE(bare->column(col("block_timestamp")).is_null(r));
    EXPECT_TRUE(bare->column(col("value_usd")).is_null(r));
  }
}

// Only rows whose transaction goes to a listed router are written; the list holds the lower-cased
// checksum text.
TEST(BulkColumns, RouterFilterKeepsOnlyListedDestinations) {
  BlockInfo block;
  block.number = 5;
  std::vector<chain::Log> logs = {swap_log(false, 5, 0, {1, 0, 0, 1}), swap_log(false, 5, 1, {1, 0, 0, 1})};
  std::vector<SwapRow> rows;
  decode_swaps(logs, rows);
  // Both transactions come from address 9; one goes to 7, the router, and one to 8.
  TxParties to_router{rows[0].tx_hash, address_of(9), address_of(7)};
  TxParties elsewhere{rows[1].tx_hash, address_of(9), address_of(8)};
  block.transactions = {to_router, elsewhere};
  // The transactions are put in hash order before the block is used for lookups.
  std::sort(block.transactions.begin(), block.transactions.end(), [](auto& a, auto& b) { return a.hash < b.hash; });
  std::vector<RowFacts> facts(2, RowFacts{&block, nullptr, nullptr, std::nullopt});
  const std::string router = chain::ascii_lower(chain::to_checksum(address_of(7)));
  auto batch = write_columns(rows, facts, ColumnOptions{true, true, std::vector<std::string>{router}});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->num_rows(), 1);
  EXPECT_EQ(std::get<std::uint64_t>(batch->cell(*swap_event_column_index("log_index"), 0)), 0u);
  // Column 0 also has one row, so the filter drops rows from every column and not only from the
  // count.
  EXPECT_EQ(batch->column(0).length(), 1);
}

// Even empty input yields every column with its layout type, and the batch's layout is the very
// storage that bulk_layout() returns, compared by pointer.
TEST(BulkColumns, EmptyBatchHasTheLayout) {
  auto batch = write_columns({}, {}, ColumnOptions{});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->num_rows(), 0);
  const auto layout = bulk_layout();
  ASSERT_EQ(batch->num_columns(), layout.size());
  EXPECT_EQ(batch->layout().data(), layout.data());
  // The swap-event layout first, then what only the bulk batches carry.
  const auto schema = swap_event_schema();
  // Five bulk-only columns follow the swap-event ones, all of them nullable.
  ASSERT_EQ(layout.size(), kSwapEventColumnCount + 5);
  for (std::size_t c = 0; c < kSwapEventColumnCount; ++c) EXPECT_EQ(layout[c], schema[c]) << schema[c].name;
  const std::string_view extra[] = {"block_hash", "pool_factory", "pool_id", "hooks", "fee"};
  for (std::size_t i = 0; i < std::size(extra); ++i) {
    EXPECT_EQ(std::string_view(layout[kSwapEventColumnCount + i].name), extra[i]);
    EXPECT_TRUE(layout[kSwapEventColumnCount + i].nullable) << extra[i];
  }
  for (std::size_t c = 0; c < layout.size(); ++c) EXPECT_EQ(batch->column(c).type(), layout[c].type) << layout[c].name;
}

// The first bulk-only column holds 0x and 64 hex digits of the block's hash, and is null when the
// block has no hash or the row has no block.
TEST(BulkColumns, BlockHashIsTheBlocksOrNull) {
  BlockInfo hashed;
  hashed.number = 5;
  hashed.hash.emplace().fill(0xab);
  BlockInfo unhashed;
  unhashed.number = 5;
  std::vector<chain::Log> logs = {swap_log(false, 5, 0, {1, 0, 0, 1}), swap_log(false, 5, 1, {1, 0, 0, 1}),
                                  swap_log(false, 5, 2, {1, 0, 0, 1})};
  std::vector<SwapRow> rows;
  decode_swaps(logs, rows);
  std::vector<RowFacts> facts = {RowFacts{&hashed, nullptr, nullptr, std::nullopt},
                                 RowFacts{&unhashed, nullptr, nullptr, std::nullopt},
                                 RowFacts{nullptr, nullptr, nullptr, std::nullopt}};
  auto batch = write_columns(rows, facts, ColumnOptions{});
  ASSERT_TRUE(batch.ok());
  const std::size_t column = kSwapEventColumnCount;
  std::string expected = "0x";
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(std::get<std::string_view>(batch->cell(column, 0)), expected);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(batch->cell(column, 1)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(batch->cell(column, 2)));
}

// The column after block_hash holds the pool factory. A USD value needs a factory, so the third
// row, with the same tokens and price, gets none.
TEST(BulkColumns, PoolFactoryDecidesUsdAndTheFactoryFilter) {
  const auto weth = token("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2", "WETH", 18);
  const auto usdc = token("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48", "USDC", 6);
  BlockInfo block;
  block.number = 5;
  std::vector<chain::Log> logs = {swap_log(false, 5, 0, {2000000000000000000, 0, 0, 5000000000}),
                                  swap_log(false, 5, 1, {2000000000000000000, 0, 0, 5000000000}),
                                  swap_log(false, 5, 2, {2000000000000000000, 0, 0, 5000000000})};
  std::vector<SwapRow> rows;
  decode_swaps(logs, rows);
  const chain::Address canonical = address_of(0xfa), fork = address_of(0xfb);
  // The same tokens and amounts: a canonical pool, a fork's, and an emitter no
  // factory owns up to (its tokens read as USDC and WETH all the same).
  std::vector<RowFacts> facts = {RowFacts{&block, &weth, &usdc, 2500.0, &canonical},
                                 RowFacts{&block, &weth, &usdc, 2500.0, &fork},
                                 RowFacts{&block, &weth, &usdc, 2500.0, nullptr}};
  const std::size_t column = kSwapEventColumnCount + 1;
  const auto usd = *swap_event_column_index("value_usd");
  const auto method = *swap_event_column_index("value_usd_method");
  // Default options have no factory filter, so all three rows are written.
  auto all = write_columns(rows, facts, ColumnOptions{});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->num_rows(), 3);
  // The factory column holds the checksummed factory address, and is null for the emitter that no
  // factory owns.
  EXPECT_EQ(std::get<std::string_view>(all->cell(column, 0)), chain::to_checksum(canonical));
  EXPECT_EQ(std::get<std::string_view>(all->cell(column, 1)), chain::to_checksum(fork));
  EXPECT_TRUE(all->column(column).is_null(2));
  for (std::int64_t r = 0; r < 2; ++r) {
    EXPECT_EQ(std::get<double>(all->cell(usd, r)), 5000.0);
    EXPECT_EQ(std::get<std::string_view>(all->cell(method, r)), "stable_passthrough");
  }
  EXPECT_TRUE(all->column(usd).is_null(2));
  EXPECT_TRUE(all->column(method).is_null(2));

  struct Case {
    std::vector<chain::Address> factories;
    std::vector<std::uint64_t> kept;  // log indexes
  };
  // A factory filter keeps the rows whose factory is listed, in log order: a factory that no row
  // has keeps nothing, and the row without a factory is dropped in every case.
  const Case cases[] = {{{canonical}, {0}}, {{fork, canonical}, {0, 1}}, {{address_of(0xfc)}, {}}};
  for (const auto& c : cases) {
    ColumnOptions options;
    options.factories = c.factories;
    auto batch = write_columns(rows, facts, options);
    ASSERT_TRUE(batch.ok());
    ASSERT_EQ(static_cast<std::size_t>(batch->num_rows()), c.kept.size());
    for (std::size_t r = 0; r < c.kept.size(); ++r) {
      EXPECT_EQ(std::get<std::uint64_t>(batch->cell(*swap_event_column_index("log_index"), static_cast<std::int64_t>(r))),
                c.kept[r]);
      EXPECT_FALSE(batch->column(column).is_null(static_cast<std::int64_t>(r)));
    }
  }
}

}  // namespace
