// The bulk path's swap reader of eth_getLogs answer text, held against the log
// reader and decode_swaps it stands in for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columns/swap_row_columns.hpp"
#include "rpc/swap_answer.hpp"
#include "swaps/swap_row.hpp"
#include "chain/hex.hpp"
#include "chain/topics.hpp"
#include "rpc/log_json.hpp"

using namespace quorvane;
using namespace quorvane::swaps;
using namespace quorvane::columns;
using namespace quorvane::rpc;

namespace {

// Hex topics of the two swap events. A log's first topic picks how its data is decoded, and
// `replaced` also searches for these strings to swap or drop a log's event topic.
const std::string kV2 = chain::to_hex(chain::uniswap_v2_swap_topic());
const std::string kV3 = chain::to_hex(chain::uniswap_v3_swap_topic());

// Returns a 32-byte big-endian word as 64 hex digits with no prefix. A negative value fills the
// word with 0xff and puts ~v+1 in its low 8 bytes, so hex_word(5, true) is all ff digits ending in
// fb, which is -5 as a 256-bit two's complement.
std::string hex_word(std::uint64_t v, bool negative = false) {
  chain::Word w{};
  std::fill(w.begin(), w.end(), negative ? 0xff : 0x00);
  const std::uint64_t u = negative ? ~v + 1 : v;
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(u >> (8 * i));
  return chain::to_hex(w, false);
}

// Returns "0x" plus 0x1000+n padded to 40 hex digits. The buffer holds 2 + 40 digits plus the
// terminator. For example, n = 1 gives 36 zeros followed by 1001.
std::string address_text(unsigned n) {
  char buf[43];
  std::snprintf(buf, sizeof buf, "0x%040x", 0x1000 + n);
  return buf;
}

// Left-pads the 40 address digits with 24 zeros to make a 64-digit topic word.
std::string topic_of(unsigned n) { return "0x000000000000000000000000" + address_text(n).substr(2); }

// Returns 0xabc000+n padded to 64 hex digits. The tests use it for transaction hashes, the block
// hash and a topic that is no swap event.
std::string tx_hash(unsigned n) {
  char buf[67];
  std::snprintf(buf, sizeof buf, "0x%064x", 0xabc000 + n);
  return buf;
}

std::string quantity(std::uint64_t v) { return chain::to_quantity(v); }

// A node-shaped log: every member a node sends, in a node's order.
std::string log_text(bool v3, unsigned i) {
  // For v3 the data has five words: the two amounts take opposite signs by parity (for even i the
  // first is negative), then 77, 88 and -5. For v2 the data has four words: even i fills the first
  // and fourth, odd i the second and third.
  std::string data = "0x";
  if (v3) {
    data += hex_word(1000 + i, i % 2 == 0) + hex_word(2000 + i, i % 2 == 1) + hex_word(77) + hex_word(88) +
            hex_word(5, true);
  } else {
    data += i % 2 == 0 ? hex_word(1000 + i) + hex_word(0) + hex_word(0) + hex_word(900 + i)
                       : hex_word(0) + hex_word(1000 + i) + hex_word(900 + i) + hex_word(0);
  }
  // The address cycles over 7 values and the block number rises every 4 logs. The transaction hash
  // changes every 2 logs, and logIndex is i%4*3+1. For i = 1 this gives logIndex 0x4, tx_hash(0)
  // and block 19000000, which are the exact strings the refusal cases replace.
  return R"({"address":")" + address_text(i % 7) + R"(","topics":[")" + (v3 ? kV3 : kV2) + R"(",")" +
         topic_of(100 + i % 3) + R"(",")" + topic_of(200 + i % 5) + R"("],"data":")" + data +
         R"(","blockHash":")" + tx_hash(9999) + R"(","blockNumber":")" + quantity(19000000 + i / 4) +
         R"(","blockTimestamp":"0x65f0","transactionHash":")" + tx_hash(i / 2) + R"(","transactionIndex":")" +
         quantity(i % 4) + R"(","logIndex":")" + quantity(i % 4 * 3 + 1) + R"(","removed":false})";
}

// The id is pasted in unquoted, so passing "\"7\"" yields an id that is text rather than a number.
// Logs are joined with commas and no trailing comma.
std::string answer_of(const std::vector<std::string>& logs, std::string_view id = "7") {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":[)";
  for (std::size_t i = 0; i < logs.size(); ++i) out += (i ? "," : "") + logs[i];
  return out + "]}";
}

// `text` with the first `from` made `to` (which must be there).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced. The expectation names the missing pattern so a case
  // built on a wrong pattern shows up.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// What the bulk path read before this reader: the logs, then decode_swaps.
struct Reference {
  // ok stays false when the general log reader refuses the body, and rows and logs are then left
  // empty and zero.
  bool ok = false;
  std::vector<SwapRow> rows;
  std::size_t logs = 0;
};
Reference reference(const std::string& body) {
  Reference r;
  // The reference reading runs the general JSON log reader and then decode_swaps. logs is the
  // count that reader returns, and rows holds only what decode_swaps keeps.
  auto logs = rpc::logs_from_answer(body);
  if (!logs.ok()) return r;
  r.ok = true;
  r.logs = logs->size();
  decode_swaps(*logs, r.rows);
  return r;
}

// The reference must accept the body. The bulk reader must then give a value whose rows and log
// count both equal the reference's.
void expect_same_reading(const std::string& body, const std::string& what) {
  const Reference want = reference(body);
  ASSERT_TRUE(want.ok) << what;
  const auto got = swap_rows_from_answer(body);
  ASSERT_TRUE(got.has_value()) << what;
  EXPECT_EQ(got->rows, want.rows) << what;
  EXPECT_EQ(got->logs, want.logs) << what;
}

}  // namespace

// Answers shaped like the benchmark's: the same rows, and so the same columns.
TEST(BulkSwapAnswer, NodeShapedAnswersGiveTheLogReadersRows) {
  // Both event kinds, each with 300 logs, so every branch of log_text's parity and modulo patterns
  // appears many times.
  for (const bool v3 : {false, true}) {
    std::vector<std::string> logs;
    for (unsigned i = 0; i < 300; ++i) logs.push_back(log_text(v3, i));
    const std::string body = answer_of(logs);
    expect_same_reading(body, v3 ? "v3" : "v2");
    const auto got = swap_rows_from_answer(body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rows.size(), 300u);
    // Block numbers are 19000000 + i/4, so the last log (i = 299) is in block 19000000 + 74.
    EXPECT_EQ(got->first_block, 19000000u);
    EXPECT_EQ(got->last_block, 19000000u + 299 / 4);

    const Reference want = reference(body);
    // Both writes share one facts vector sized from the reference rows, so any difference in the
    // columns can only come from the rows themselves.
    std::vector<RowFacts> facts(want.rows.size());
    auto a = write_columns(got->rows, facts, ColumnOptions{});
    auto b = write_columns(want.rows, facts, ColumnOptions{});
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->num_rows(), b->num_rows());
    // Every cell of every column is compared, not only the row counts, so the two readings must
    // produce identical column output.
    for (std::size_t c = 0; c < kSwapEventColumnCount; ++c) {
      for (std::int64_t r = 0; r < a->num_rows(); ++r) ASSERT_EQ(a->cell(c, r), b->cell(c, r));
    }
  }
}

TEST(BulkSwapAnswer, OddButValidAnswers) {
  const std::string v2 = log_text(false, 1);
  const std::string v3 = log_text(true, 2);
  const std::string address = address_text(1);
  struct Case {
    std::string name;
    std::string body;
    std::size_t rows;
  };
  // Each count is the reference reader's row count. In "later duplicate members win" the later v3
  // topics and five data words replace the v2 ones, giving one row. An empty duplicate data member
  // leaves no row. The "other events" case swaps the event topic for a hash, drops topic 202 from
  // the v3 log, and cuts the first v2 data word, leaving three words, so none of the three becomes
  // a row.
  const std::vector<Case> cases = {
      {"members in another order",
       answer_of({R"({"removed":false,"logIndex":"0x2","transactionHash":")" + tx_hash(1) + R"(","blockNumber":"0x10","data":"0x)" +
                  hex_word(1) + hex_word(0) + hex_word(0) + hex_word(2) + R"(","topics":[")" + kV2 + R"(",")" + topic_of(1) +
                  R"(",")" + topic_of(2) + R"("],"address":")" + address + R"("})"}),
       1},
      {"only the members a log needs",
       answer_of({R"({"address":")" + address + R"(","topics":[")" + kV2 + R"(",")" + topic_of(1) + R"(",")" + topic_of(2) +
                  R"("],"data":"0x)" + hex_word(0) + hex_word(5) + hex_word(6) + hex_word(0) + R"(","blockNumber":"0x1","transactionHash":")" +
                  tx_hash(3) + R"(","logIndex":"0x0"})"}),
       1},
      {"a removed log left out", answer_of({v2, replaced(v3, R"("removed":false)", R"("removed":true)")}), 1},
      {"removed null", answer_of({replaced(v2, R"("removed":false)", R"("removed":null)")}), 1},
      {"later duplicate members win",
       answer_of({replaced(v2, R"("removed":false)", R"("removed":false,"topics":[")" + kV3 + R"(",")" + topic_of(8) + R"(",")" + topic_of(9) +
                                                     R"("],"data":"0x)" + hex_word(3, true) + hex_word(4) + hex_word(0) + hex_word(0) + hex_word(0) + R"(")")}),
       1},
      {"a duplicate data member too short for a swap", answer_of({replaced(v2, R"("removed":false)", R"("removed":false,"data":"0x")")}), 0},
      {"upper-case prefix and digits", answer_of({replaced(v2, address_text(1), "0XABCDEF" + address_text(1).substr(8))}), 1},
      {"data longer than the swap reads",
       answer_of({replaced(v2, R"(","blockHash")", hex_word(7) + hex_word(8) + hex_word(9) + R"(","blockHash")"),
                  replaced(v3, R"(","blockHash")", std::string(4000, 'a') + R"(","blockHash")")}),
       2},
      {"four topics", answer_of({replaced(v2, R"("],"data")", R"(",")" + topic_of(4) + R"("],"data")")}), 1},
      {"logs of other events and short ones",
       answer_of({replaced(v2, kV2, tx_hash(5)), replaced(v3, R"(",")" + topic_of(202), ""),
                  replaced(v2, R"("data":"0x)" + hex_word(0), R"("data":"0x)")}),
       0},
      {"unknown members and nested values", answer_of({replaced(v2, R"("removed":false)", R"("removed":false,"extra":{"a":[1,2,{"b":null}]})")}), 1},
      {"no logs", answer_of({}), 0},
      {"a null error member", R"({"jsonrpc":"2.0","id":7,"error":null,"result":[)" + v2 + "]}", 1},
      {"space around every token", " {\n \"jsonrpc\" : \"2.0\" ,\t\"id\" : 7 ,\r\n \"result\" : [ " +
                                         replaced(replaced(v2, R"(","topics":[")", R"(" , "topics" : [ ")"), R"("],"data")", R"(" ] ,"data")") +
                                         " , " + v3 + " ] } \n",
       2},
      {"unknown members of every kind", answer_of({replaced(v2, R"("removed":false)",
                                                           R"("removed":false,"n":-12,"z":0,"t":true,"f":false,"u":null,"s":"a b","o":{},"l":[])")}),
       1},
  };
  // Each case must read the same through both paths, and the reference must give exactly the
  // listed number of rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reference want = reference(c.body);
    expect_same_reading(c.body, c.name);
    EXPECT_EQ(want.rows.size(), c.rows);
  }
}

// Valid answers the text reader leaves to the general reading: what it would
// have to unescape, decode or round. The bulk path still gives their rows.
TEST(BulkSwapAnswer, LeavesToTheGeneralReadingWhatItDoesNotReadAsItStands) {
  const std::string v2 = log_text(false, 1);
  // Inserts an extra member after "removed", a spot every log_text log has, so only that member
  // differs from the plain log.
  auto extra = [&](const std::string& member) { return answer_of({replaced(v2, R"("removed":false)", R"("removed":false,)" + member)}); };
  // The general reader accepts each of these bodies. The bulk reader must decline them with an
  // empty optional rather than a refusal, leaving the decision to the general reading.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"an escape in a field read", answer_of({replaced(v2, R"("address":"0x)", R"("address":"\u0030x)")})},
      {"an escape in a member name", answer_of({replaced(v2, R"("address":)", R"("addr\u0065ss":)")})},
      {"an escape in a member skipped", extra(R"("x":"a\nb")")},
      {"non-ASCII text in a member skipped", extra("\"x\":\"caf\xc3\xa9\"")},
      {"a decimal fraction", extra(R"("x":1.5)")},
      {"an exponent", extra(R"("x":1e3)")},
      {"an integer beyond 64 bits", extra(R"("x":123456789012345678901234567890)")},
      {"an id as text", answer_of({v2}, R"("7")")},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const Reference want = reference(body);
    // A case here is only meaningful if the general reader accepts it.
    ASSERT_TRUE(want.ok);
    // Every answer here answers request 7.
    EXPECT_FALSE(swap_rows_from_answer(body, 7).has_value());
    // read_swap_answer must still return exactly the reference rows and log count when the bulk
    // reader declines, so declining costs speed but not correctness.
    const auto combined = read_swap_answer(body, 7);
    ASSERT_TRUE(combined.ok());
    EXPECT_EQ(combined->rows, want.rows);
    EXPECT_EQ(combined->logs, want.logs);
  }
}

TEST(BulkSwapAnswer, RefusesWhatTheLogReaderRefuses) {
  const std::string v2 = log_text(false, 1);
  // Inserting after this prefix puts extra digits at the start of the data, ahead of the log's own
  // words.
  const std::string data_start = R"("data":"0x)";
  struct Case {
    std::string name;
    std::string body;
  };
  // Most cases edit the i = 1 log, whose strings are logIndex 0x4, tx_hash(0) and block 19000000.
  // 320 zeros are five full words, more than the v2 swap's four, so "zz" lies past what the swap
  // reads. The 2000-zero case puts its bad digit much further out. Forty nested brackets are meant
  // to exceed the nesting limit.
  const std::vector<Case> cases = {
      {"an error answer", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32005,"message":"query returned more than 10000 results"}})"},
      {"not JSON", answer_of({v2}).substr(0, 200)},
      {"result not a list", R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})"},
      {"a log that is not an object", answer_of({"[1,2]"})},
      {"an address too short", answer_of({replaced(v2, address_text(1), "0x1234")})},
      {"an address of bad digits", answer_of({replaced(v2, address_text(1), "0x" + std::string(40, 'g'))})},
      {"a topic too long", answer_of({replaced(v2, kV2, kV2 + "00")})},
      {"a bad fourth topic", answer_of({replaced(v2, R"("],"data")", R"(","0x12"],"data")")})},
      {"topics not a list", answer_of({replaced(replaced(v2, R"("topics":[)", R"("topics":{"a":[)"), R"("],"data")", R"("]},"data")")})},
      {"an odd number of data digits", answer_of({replaced(v2, data_start, data_start + "0")})},
      {"a bad digit past the swap's words", answer_of({replaced(v2, data_start, data_start + std::string(320, '0') + "zz")})},
      {"a bad digit far past them", answer_of({replaced(v2, data_start, data_start + std::string(2000, '0') + "0z")})},
      {"no block number", answer_of({replaced(v2, R"("blockNumber":")" + quantity(19000000), R"("blockNumber2":")")})},
      {"a null log index", answer_of({replaced(v2, R"("logIndex":"0x4")", R"("logIndex":null)")})},
      {"a null transaction hash", answer_of({replaced(v2, R"("transactionHash":")" + tx_hash(0) + "\"", R"("transactionHash":null)")})},
      {"a quantity as a number", answer_of({replaced(v2, R"("logIndex":"0x4")", R"("logIndex":4)")})},
      {"a quantity beyond 64 bits", answer_of({replaced(v2, R"("logIndex":"0x4")", R"("logIndex":"0x10000000000000000")")})},
      {"removed as text", answer_of({replaced(v2, R"("removed":false)", R"("removed":"false")")})},
      {"no data", answer_of({replaced(v2, R"("data":)", R"("dat":)")})},
      {"nesting past the limit", answer_of({replaced(v2, R"("removed":false)", R"("removed":false,"x":)" + std::string(40, '[') + std::string(40, ']'))})},
      {"a bad atom in a member skipped", answer_of({replaced(v2, R"("removed":false)", R"("removed":false,"x":tru)")})},
      {"a bad escape in a member skipped", answer_of({replaced(v2, R"("removed":false)", R"("removed":false,"x":"\q")")})},
      {"a leading zero", answer_of({replaced(v2, R"("removed":false)", R"("removed":false,"x":012)")})},
      {"a control character in a string", answer_of({replaced(v2, R"("blockTimestamp":"0x)", "\"blockTimestamp\":\"\t0x")})},
      {"a trailing comma", answer_of({replaced(v2, R"("removed":false)", R"("removed":false,)")})},
      {"something after the answer", answer_of({v2}) + " {}"},
      {"cut short in a member skipped", answer_of({v2}).substr(0, answer_of({v2}).find("blockHash") + 20)},
      // A hash or address is tried at its usual length first: here the quote at
      // that length is the next member's, and the short address is still refused.
      {"a short address with a quote where a whole one ends",
       answer_of({replaced(v2, R"("address":")" + address_text(1) + "\"", R"("address":"0x12","x":")" + std::string(31, 'a') + "\"")})},
      {"a missing colon", answer_of({replaced(v2, R"("removed":false)", R"("removed" false)")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bulk reader must give nothing for any of these. Whatever the general reader decides, the
    // combined reading decides the same, and on refusal its message must be the general reader's
    // exact text.
    EXPECT_FALSE(swap_rows_from_answer(c.body).has_value());
    const auto general = rpc::logs_from_answer(c.body);
    const auto combined = read_swap_answer(c.body);
    ASSERT_EQ(combined.ok(), general.ok());
    if (!general.ok()) EXPECT_EQ(combined.error().message(), general.error().message());
  }
  // An answer to another request is declined, and so refused in the general way.
  EXPECT_FALSE(swap_rows_from_answer(answer_of({v2}, "8"), 7).has_value());
  EXPECT_TRUE(swap_rows_from_answer(answer_of({v2}, "7"), 7).has_value());
  EXPECT_FALSE(read_swap_answer(answer_of({v2}, "8"), 7).ok());
}
