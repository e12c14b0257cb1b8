// Reading blocks for their swaps: which way each block is read, the readers of
// header, transaction and receipt answers, an endpoint's "no such method", and
// short spans planned as several ranges.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "bulk/chain_reads.hpp"
#include "bulk/fetch_choice.hpp"
#include "chain/hex.hpp"
#include "endpoints/answer_checks.hpp"
#include "runs/range_plan.hpp"

using namespace quorvane;
using namespace quorvane::bulk;
namespace json = boost::json;

namespace {

const std::string kTx = "0x" + std::string(63, '0') + "1";
const std::string kOther = "0x" + std::string(63, '0') + "2";
const std::string kBlockHash = "0x" + std::string(64, 'b');
const std::string kFrom = "0x" + std::string(40, 'f');
const std::string kTo = "0x" + std::string(40, 'e');

chain::Hash32 hash_of(const std::string& text) {
  chain::Hash32 h{};
  EXPECT_TRUE(chain::from_hex_exact(text, h));
  return h;
}

// Each case gives swaps, transactions and whether block receipts are offered. A fresh FetchChoice
// that has seen no sizes must read per transaction when swaps are a small share, and read the
// whole block when nearly every transaction swaps, as 30 of 32 do.
TEST(FetchChoice, BusyBlocksByHashDenseBlocksWhole) {
  FetchChoice choice;
  struct Case {
    std::size_t swaps, transactions;
    bool receipts;
    BlockWay expected;
  };
  const Case cases[] = {
      {19, 106, true, BlockWay::Transactions},  // mainnet-like: a fifth swap
      {1, 150, false, BlockWay::Transactions},
      {5, 5, false, BlockWay::Full},  // every transaction swaps: one call beats five
      {30, 32, true, BlockWay::Full},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choice.after_header(c.swaps, c.transactions, c.receipts), c.expected) << c.swaps << "/" << c.transactions;
  }
}

// FetchChoice accumulates the header, block, transaction and receipt sizes reported to it, so
// whole_at_once and after_header can give different answers for the same counts once observations
// pile up.
TEST(FetchChoice, LearnsSizesAndBlockCounts) {
  FetchChoice choice;
  // Nothing seen: the header first, it is cheap and tells how busy blocks are.
  EXPECT_FALSE(choice.whole_at_once(3));
  // Five blocks of three transactions at 700 bytes each make a whole-block read the choice for a
  // three-swap block.
  for (int i = 0; i < 5; ++i) choice.saw_block(3, 3 * 700);
  EXPECT_TRUE(choice.whole_at_once(3)) << "blocks of three transactions, all swapping";
  // Fifty header observations of 200 turn the same question back to false, so header observations
  // can overrule the block ones seen before.
  for (int i = 0; i < 50; ++i) choice.saw_header(200);
  EXPECT_FALSE(choice.whole_at_once(3)) << "busy blocks now";
  // Receipts win once transactions are huge (call data) and receipts small.
  FetchChoice heavy;
  // With 60000-byte transactions against 800-byte receipts, eight swaps among ten transactions go
  // through receipts, but only when the endpoint offers them.
  for (int i = 0; i < 5; ++i) heavy.saw_transaction(60000);
  for (int i = 0; i < 5; ++i) heavy.saw_block(10, 10 * 60000);
  for (int i = 0; i < 5; ++i) heavy.saw_receipts(10, 10 * 800);
  EXPECT_EQ(heavy.after_header(8, 10, true), BlockWay::Receipts);
  EXPECT_EQ(heavy.after_header(8, 10, false), BlockWay::Transactions) << "receipts only where offered";
}

TEST(ChainReads, TransactionAnswers) {
  // Builds a transaction answer holding every field the reader checks; extra is spliced in before
  // the closing brace.
  const auto tx = [&](std::string extra) {
    return json::parse(R"({"hash":")" + kTx + R"(","from":")" + kFrom + R"(","to":")" + kTo +
                       R"(","blockNumber":"0x10","blockHash":")" + kBlockHash + "\"" + extra + "}");
  };
  auto good = parse_transaction(tx(""), hash_of(kTx));
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(good->has_value());
  // blockNumber "0x10" reads as 16.
  EXPECT_EQ((*good)->block, 16u);
  EXPECT_EQ((*good)->block_hash, hash_of(kBlockHash));
  EXPECT_TRUE((*good)->parties.to.has_value());
  // bytes estimates the answer's size; the five hex fields of this fixture already exceed 200
  // characters.
  EXPECT_GT((*good)->bytes, 200u);

  // A JSON null, an unknown transaction, is a success holding no value, unlike a malformed answer.
  auto unknown = parse_transaction(json::value(nullptr), hash_of(kTx));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());

  struct Bad {
    json::value answer;
    const char* says;
  };
  // Each bad answer must fail with a message that contains its says text.
  const Bad bad[] = {
      {tx(""), "another"},  // asked for another hash
      {json::parse(R"({"hash":")" + kTx + R"(","to":")" + kTo + R"(","blockNumber":"0x10"})"), "sender"},
      {json::parse(R"({"hash":")" + kTx + R"(","from":")" + kFrom + R"("})"), "names no block"},
      {json::parse(R"({"hash":")" + kTx + R"(","from":")" + kFrom + R"(","to":"0x12","blockNumber":"0x1"})"), "recipient"},
      {json::parse(R"(["not", "a", "transaction"])"), "not an object"},
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    // Only case 0 is asked for under kOther, so its otherwise good answer fails as naming another
    // hash.
    auto read = parse_transaction(bad[i].answer, hash_of(i == 0 ? kOther : kTx));
    ASSERT_FALSE(read.ok()) << i;
    EXPECT_NE(read.error().message().find(bad[i].says), std::string::npos) << read.error().message();
  }
}

TEST(ChainReads, ReceiptAnswers) {
  // One receipt of a contract creation (to is null) in the block given as hex text.
  const auto receipt = [&](const std::string& block) {
    return R"({"transactionHash":")" + kTx + R"(","from":")" + kFrom + R"(","to":null,"blockNumber":")" + block +
           R"(","blockHash":")" + kBlockHash + R"(","logs":[]})";
  };
  // parse_receipts takes the block number asked for; a receipt naming 0x11 while 16 was asked
  // fails the whole array.
  auto good = parse_receipts(json::parse("[" + receipt("0x10") + "]"), 16);
  ASSERT_TRUE(good.ok());
  ASSERT_EQ((*good)->size(), 1u);
  EXPECT_FALSE((*good)->front().parties.to.has_value()) << "a contract creation";
  EXPECT_FALSE(parse_receipts(json::parse("[" + receipt("0x11") + "]"), 16).ok()) << "another block's receipt";
  // Only an array of receipt objects is read: an object wrapper or a bare number fails, while null
  // means no receipts are known.
  EXPECT_FALSE(parse_receipts(json::parse(R"({"receipts":[]})"), 16).ok());
  EXPECT_FALSE(parse_receipts(json::parse("[1]"), 16).ok());
  auto unknown = parse_receipts(json::value(nullptr), 16);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());
}

// transaction_count is the length of the header's transactions array, and nothing when that member
// is missing or is not an array.
TEST(ChainReads, CountsAHeadersTransactions) {
  EXPECT_EQ(transaction_count(json::parse(R"({"transactions":["0x1","0x2","0x3"]})")), 3u);
  EXPECT_EQ(transaction_count(json::parse(R"({"transactions":[]})")), 0u);
  EXPECT_FALSE(transaction_count(json::parse(R"({"transactions":"0x3"})")));
  EXPECT_FALSE(transaction_count(json::parse(R"({})")));
}

// A JSON-RPC error counts as a missing method for code -32601 even with an empty message, or for a
// message saying the method is absent or unsupported under other codes. An HTTP status report is
// not read that way even when its text says method not found.
TEST(EndpointAnswers, TellsAMissingMethodFromAFailedCall) {
  struct Case {
    std::int64_t code;
    const char* message;
    bool lacks;
  };
  const Case cases[] = {
      {-32601, "Method not found", true},
      {-32601, "", true},
      {-32000, "the method eth_getBlockReceipts does not exist/is not available", true},
      {-32600, "Unsupported method: eth_getBlockReceipts", true},
      {-32000, "method not whitelisted", true},
      {-32000, "header not found", false},
      {-32000, "execution reverted", false},
      {-32005, "limit exceeded", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoints::lacks_method(ErrorReport(ErrorCause::JsonRpc, "x", c.code, c.message)), c.lacks) << c.message;
  }
  EXPECT_FALSE(endpoints::lacks_method(ErrorReport(ErrorCause::HttpStatus, "method not found", 404)));
}

TEST(RangePlanSpread, AShortSpanIsSeveralRanges) {
  // A 60-block span, 1000 through 1059, with the same sizer settings used for the wide span below.
  auto plan = runs::RangePlan::sized(1000, 1059, {5000, 100, 100000});
  // Spreading over 8 splits this short span into at least eight ranges of at most eight blocks
  // each.
  plan.spread_over(8);
  std::uint64_t ranges = 0, next = 1000;
  while (plan.more()) {
    const auto r = plan.next();
    // Ranges must come back contiguous: each starts one block past the previous one's last.
    EXPECT_EQ(r.first, next);
    EXPECT_LE(r.last - r.first + 1, 8u);
    next = r.last + 1;
    ++ranges;
  }
  EXPECT_EQ(next, 1060u) << "every block once";
  EXPECT_GE(ranges, 8u);
  // A long span keeps the sizer's width.
  auto wide = runs::RangePlan::sized(0, 10'000'000, {5000, 100, 100000});
  wide.spread_over(8);
  // Over ten million blocks the first range still ends at 99, the sizer's own width of 100 blocks,
  // untouched by spread_over.
  EXPECT_EQ(wide.next().last, 99u);
}

}  // namespace
