// Pure pieces of the JSON-RPC path: gzip bodies, Multicall3 data, JSON-RPC
// messages, and chain records from recorded answer text.
#include <gtest/gtest.h>

#include <cctype>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "chain/hex.hpp"
#include "rpc/gzip.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_json.hpp"
#include "rpc/multicall.hpp"

namespace json = boost::json;
using namespace quorvane;
using namespace quorvane::rpc;

namespace {

// Parses hex text into Bytes without checking the result. Every caller here passes well-formed
// hex.
chain::Bytes hex(std::string_view text) { return *chain::from_hex(text); }

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(chain::from_hex_exact(text, out)) << text;
  return out;
}

// gzip (windowBits 16 + 15) or zlib (15) framing, as a server might send.
std::string compress(std::string_view data, int window_bits) {
  // Zero-initialising leaves zalloc, zfree and opaque null, which makes zlib use its default
  // allocator.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output is sized from deflateBound plus a margin, so a single Z_FINISH call can emit the
  // whole stream. It is then trimmed to total_out.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// ---------------------------------------------------------------- gzip

TEST(Gzip, InflatesGzipAndZlibBodies) {
  // About 75 bytes × 20,000 gives roughly 1.5 MB of repetitive JSON, far above the compressed
  // size, well under the 1 GiB limit passed below.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += R"({"address":"0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2","logIndex":")" + std::to_string(i) + "\"},";
  const std::string cases[] = {"", "{}", R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", big};
  for (const auto& original : cases) {
    // 16 + MAX_WBITS makes deflate write gzip framing, and plain MAX_WBITS writes zlib framing.
    // gzip_inflate must accept both, including for an empty body.
    for (const int bits : {16 + MAX_WBITS, MAX_WBITS}) {
      SCOPED_TRACE(std::to_string(original.size()) + " bytes, window bits " + std::to_string(bits));
      auto inflated = gzip_inflate(compress(original, bits), std::size_t{1} << 30);
      ASSERT_TRUE(inflated.ok()) << inflated.error().message();
      EXPECT_EQ(inflated.value(), original);
    }
  }
}

TEST(Gzip, InflatesConcatenatedMembers) {
  // Two complete gzip members back to back. Output must continue past the first member's trailer
  // into the second.
  const auto joined = compress("first half,", 16 + MAX_WBITS) + compress(" second half", 16 + MAX_WBITS);
  auto inflated = gzip_inflate(joined, 1 << 20);
  ASSERT_TRUE(inflated.ok()) << inflated.error().message();
  EXPECT_EQ(inflated.value(), "first half, second half");
}

TEST(Gzip, RejectsBrokenOrOversizedData) {
  const std::string body(100000, 'x');
  // 100,000 identical bytes compress to far fewer, so the "over the limit" case only fails once
  // inflation passes 1000 output bytes.
  const auto packed = compress(body, 16 + MAX_WBITS);
  auto bad_crc = packed;
  // A gzip trailer is the CRC-32 followed by the 4-byte length, so size − 8 is the CRC's first
  // byte. The body still decodes fully and only the check fails.
  bad_crc[bad_crc.size() - 8] ^= 0x55;  // the trailer's CRC-32
  // Each case names a substring its error text must contain. The limit case expects the limit
  // itself in the message.
  const struct {
    const char* name;
    std::string data;
    std::size_t limit;
    const char* needle;
  } cases[] = {
      {"truncated", packed.substr(0, packed.size() / 2), 1 << 20, "truncated"},
      {"empty input", "", 1 << 20, "truncated"},
      {"not gzip", "{\"plain\": true}", 1 << 20, "corrupt"},
      {"over the limit", packed, 1000, "exceeds 1000 bytes"},
      {"checksum mismatch", bad_crc, 1 << 20, "corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inflated = gzip_inflate(c.data, c.limit);
    ASSERT_FALSE(inflated.ok());
    EXPECT_NE(inflated.error().message().find(c.needle), std::string::npos) << inflated.error().message();
  }
}

// ---------------------------------------------------------------- multicall

TEST(Multicall, EncodesAggregate3WordByWord) {
  // Expected layout: the selector, then the array offset and count, then one tuple of target
  // (left-padded to a word), allowFailure 1, and a callData offset of 0x60. That offset is three
  // words past the tuple's start. The 4 bytes of callData follow, right-padded to a full word.
  const multicall::Call call{fixed<20>("0x1111111111111111111111111111111111111111"), hex("0x06fdde03")};
  const auto data = multicall::encode_aggregate3(std::span(&call, 1));
  const std::string expected =
      "0x82ad56cb"
      "0000000000000000000000000000000000000000000000000000000000000020"   // array offset
      "0000000000000000000000000000000000000000000000000000000000000001"   // one call
      "0000000000000000000000000000000000000000000000000000000000000020"   // its tuple offset
      "0000000000000000000000001111111111111111111111111111111111111111"   // target
      "0000000000000000000000000000000000000000000000000000000000000001"   // allowFailure
      "0000000000000000000000000000000000000000000000000000000000000060"   // callData offset
      "0000000000000000000000000000000000000000000000000000000000000004"   // callData length
      "06fdde0300000000000000000000000000000000000000000000000000000000";  // callData
  EXPECT_EQ(chain::to_hex(data), expected);
}

// Calls include empty data and 70 bytes of data, which is not a multiple of 32 and needs padding.
// Results include an empty return and a 33-byte return that spans two words.
TEST(Multicall, CallsAndResultsRoundTrip) {
  const std::vector<multicall::Call> calls = {
      {multicall::kAddress, multicall::get_chain_id_call()},
      {fixed<20>("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"), hex("0x95d89b41")},
      {fixed<20>("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"), chain::Bytes(70, 0xab)},
      {fixed<20>("0x0000000000000000000000000000000000000001"), {}},
  };
  auto decoded_calls = multicall::decode_aggregate3_calls(multicall::encode_aggregate3(calls));
  ASSERT_TRUE(decoded_calls.ok()) << decoded_calls.error().message();
  ASSERT_EQ(decoded_calls->size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ((*decoded_calls)[i].target, calls[i].target);
    EXPECT_EQ((*decoded_calls)[i].data, calls[i].data);
  }

  const std::vector<multicall::CallResult> results = {
      {true, chain::Bytes(32, 0x01)},
      {false, hex("0x08c379a0")},
      {true, {}},
      {true, chain::Bytes(33, 0x7f)},
  };
  auto decoded = multicall::decode_aggregate3(multicall::encode_aggregate3_results(results), results.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), results);
}

// The result encoding of two tuples puts the array offset in word 0, the count in word 1, and the
// two tuple offsets in words 2–3. The first tuple's success, data offset and data length are words
// 4, 5 and 6.
TEST(Multicall, RejectsMalformedAnswers) {
  const std::vector<multicall::CallResult> two = {{true, chain::Bytes(32, 1)}, {false, {}}};
  const auto good = multicall::encode_aggregate3_results(two);
  auto bad_flag = good;
  // Byte 159 is the last byte of word 4. Setting it to 2 makes the success word neither 0 nor 1.
  bad_flag[64 + 64 + 31] = 2;  // first tuple's success word
  auto huge_length = good;
  // Byte 222 is the second-to-last byte of word 6. Setting it to 0xff makes the length at least
  // 0xff00 = 65,280 bytes, far past the answer's end.
  huge_length[64 + 64 + 64 + 30] = 0xff;  // first tuple's data length
  const struct {
    const char* name;
    chain::Bytes data;
    std::size_t expected;
  } cases[] = {
      {"empty (no contract)", {}, 2},
      {"short", chain::Bytes(good.begin(), good.begin() + 40), 2},
      {"truncated data", chain::Bytes(good.begin(), good.end() - 40), 2},
      {"wrong count", good, 3},
      {"success flag not a bool", bad_flag, 2},
      {"length past the end", huge_length, 2},
      {"offset past the end", hex("0x00000000000000000000000000000000000000000000000000000000000fffff"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = multicall::decode_aggregate3(c.data, c.expected);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().message().find("multicall answer malformed"), std::string::npos);
  }
}

// decode_uint64 reads a 32-byte word big-endian: byte 30 = 0x02 and byte 31 = 0x01 give 0x0201 =
// 513. A nonzero byte 0 sets bits above 64 and is refused, and a 31-byte input is not a word.
TEST(Multicall, SelectorsAndNumbers) {
  EXPECT_EQ(chain::to_hex(multicall::get_chain_id_call()), "0x3408e470");
  EXPECT_EQ(chain::to_hex(multicall::get_block_number_call()), "0x42cbb15c");
  EXPECT_EQ(chain::to_hex(multicall::kAddress), "0xca11bde05977b3631167028862be2a173976ca11");

  chain::Bytes word(32, 0);
  word[31] = 0x01;
  word[30] = 0x02;
  EXPECT_EQ(multicall::decode_uint64(word).value(), 0x0201u);
  word[0] = 1;
  EXPECT_FALSE(multicall::decode_uint64(word).ok());
  EXPECT_FALSE(multicall::decode_uint64(chain::Bytes(31, 0)).ok());
}

TEST(Multicall, RevertTextsSayExecutionReverted) {
  // Error(string) "Not enough" as a contract's revert reason.
  const auto with_reason = hex(
      "0x08c379a0"
      "0000000000000000000000000000000000000000000000000000000000000020"
      "000000000000000000000000000000000000000000000000000000000000000a"
      "4e6f7420656e6f75676800000000000000000000000000000000000000000000");
  // Empty revert data gives the bare text, and an Error(string) payload adds its decoded reason
  // after a colon. Any other data is shown as quoted hex after "data:".
  const std::pair<chain::Bytes, std::string> cases[] = {
      {{}, "execution reverted"},
      {with_reason, "execution reverted: Not enough"},
      {hex("0xdeadbeef"), "execution reverted, data: \"0xdeadbeef\""},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(multicall::revert_message(data), text);
}

// ---------------------------------------------------------------- JSON-RPC messages

TEST(JsonRpcMessage, EncodesRequests) {
  // Results are compared as parsed JSON, so member order and spacing do not matter. Empty params
  // must serialise as an empty array.
  const auto text = encode_request(7, "eth_getBalance", json::array{"0xabc", "latest"});
  EXPECT_EQ(json::parse(text), json::parse(R"({"jsonrpc":"2.0","id":7,"method":"eth_getBalance","params":["0xabc","latest"]})"));
  EXPECT_EQ(json::parse(encode_request(1, "eth_chainId", {})).at("params"), json::array{});
}

// A result is returned as its JSON value, even null. An error is formatted from its code and
// message, and its data is appended quoted. An error wins over a result when both are present,
// while a null error with a result counts as success. Missing both, or a top-level array, is a
// deserialization error.
TEST(JsonRpcMessage, ReadsResultsAndErrors) {
  const struct {
    const char* answer;
    bool ok;
    const char* expected;  // the result as JSON, or the error text
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", true, R"("0x1")"},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", true, "null"},
      {R"({"jsonrpc":"2.0","id":1,"result":[{"a":1}]})", true, R"([{"a":1}])"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32701,"message":"Please specify an address in your request"}})",
       false, "server returned an error response: error code -32701: Please specify an address in your request"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"query returned more than 10000 results"}})",
       false, "server returned an error response: error code -32005: query returned more than 10000 results"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted: nope","data":"0x08c379a0"}})",
       false, R"(server returned an error response: error code 3: execution reverted: nope, data: "0x08c379a0")"},
      {R"({"jsonrpc":"2.0","id":1,"result":"0x1","error":{"code":-32000,"message":"both"}})", false,
       "server returned an error response: error code -32000: both"},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":"0x2"})", true, R"("0x2")"},
      {R"({"jsonrpc":"2.0","id":1})", false, "deserialization error: answer has neither a result nor an error"},
      {R"([{"jsonrpc":"2.0","id":1,"result":"0x1"}])", false,
       "deserialization error: expected a JSON-RPC answer object, got an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto result = parse_response(c.answer);
    // On a mismatch the message shows what came back, either the serialised result or the error
    // text.
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? json::serialize(result.value()) : result.error().message());
    if (c.ok) {
      EXPECT_EQ(result.value(), json::parse(c.expected));
    } else {
      EXPECT_EQ(result.error().message(), c.expected);
    }
  }
}

TEST(JsonRpcMessage, MalformedTextIsADeserializationError) {
  for (const char* text : {"", "<html>502 Bad Gateway</html>", R"({"jsonrpc":"2.0","result":)", "nul"}) {
    SCOPED_TRACE(text);
    auto result = parse_response(text);
    ASSERT_FALSE(result.ok());
    // rfind with position 0 only matches at the start, so this tests that the message begins with
    // the prefix.
    EXPECT_EQ(result.error().message().rfind("deserialization error: ", 0), 0u) << result.error().message();
  }
}

// An answer is taken only as the answer to the request that was sent: a proxy or
// a connection that mixes answers up must not hand one request another's result.
TEST(JsonRpcMessage, AnswersToAnotherRequestAreRefused) {
  struct Case {
    const char* id;  // the answer's id member, or nullptr for none
    bool ok;
  };
  // Only the number 7 or the string "7" match request id 7. Other numbers, null, a negative, a
  // float, an array or a missing id are all refused.
  const Case cases[] = {{"7", true}, {"\"7\"", true}, {"8", false}, {"\"8\"", false}, {"null", false},
                        {"-7", false}, {"7.0", false}, {"[7]", false}, {nullptr, false}};
  const std::string log = R"({"address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc","topics":[],"data":"0x",)"
                          R"("blockNumber":"0x1","logIndex":"0x0","transactionHash":)"
                          R"("0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060"})";
  for (const auto& c : cases) {
    // A null case pointer leaves the id member out of both answers entirely.
    const std::string id = c.id ? std::string(R"("id":)") + c.id + "," : std::string();
    SCOPED_TRACE(id);
    const std::string value = R"({"jsonrpc":"2.0",)" + id + R"("result":"0x1"})";
    const std::string logs = R"({"jsonrpc":"2.0",)" + id + R"("result":[)" + log + "]}";
    // The single-value path and the logs path are checked with the same expected id.
    auto single = parse_response(value, 7);
    auto list = logs_from_answer(logs, 7);
    // Each path's error, or nullopt on success, is gathered so one loop can check both with the
    // same rules.
    const std::optional<ErrorReport> outcomes[] = {single.ok() ? std::nullopt : std::optional(single.error()),
                                                   list.ok() ? std::nullopt : std::optional(list.error())};
    for (const auto& outcome : outcomes) {
      EXPECT_EQ(!outcome.has_value(), c.ok);
      if (outcome) {
        EXPECT_TRUE(outcome->is(ErrorCause::Decode));
        EXPECT_NE(outcome->message().find("is not the request's id 7"), std::string::npos) << outcome->message();
      }
    }
    // Without an expected id, every answer here is accepted whatever id it carries.
    EXPECT_TRUE(parse_response(value).ok()) << "no id to check against";
  }
  // An error answer is that error, whatever its id (a parse error's id is null).
  auto error = parse_response(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", 7);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message(), "server returned an error response: error code -32700: Parse error");
}

// ---------------------------------------------------------------- chain records

// An eth_getLogs answer as anvil writes it, plus one log written with upper-case
// hex digits and only the members the system reads.
constexpr const char* kLogsAnswer = R"({"jsonrpc":"2.0","id":3,"result":[
 {"address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc",
  "topics":["0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822",
            "0x0000000000000000000000007a250d5630b4cf539739df2c5dacb4c659f2488d"],
  "data":"0x00000000000000000000000000000000000000000000000000000000000003e8",
  "blockHash":"0x8f2c6a0e4a0d0a3b5e3b0b9e0c3a7d7d6a5b0e2f1c4d3e2f1a0b9c8d7e6f5a4b",
  "blockNumber":"0x1b4","blockTimestamp":"0x6553f100",
  "transactionHash":"0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060",
  "transactionIndex":"0x0","logIndex":"0x2","removed":false},
 {"address":"0X88E6A0C2DDD26FEEB64F039A2C41296FCB3F5640",
  "topics":["0XC42079F94A6350D7E6235F29174924F928CC2AC818EB64FED8004E115FBCCA67"],
  "data":"0XABCD","blockNumber":"0X1B5","logIndex":"0XA",
  "transactionHash":"0X5C504ED432CB51138BCF09AA5E8A410DD4A1E204EF84BFED1BE16DFBA1B22061"}
]})";

// The first log has the full member set. The second uses an 0X prefix and upper-case digits, which
// are accepted and read back in lower case. Quantities decode as 0x1b4 = 436, 0x2 = 2, 0X1B5 = 437
// and 0XA = 10.
TEST(LogJson, ConvertsARecordedAnswer) {
  auto logs = logs_from_answer(kLogsAnswer);
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  ASSERT_EQ(logs->size(), 2u);

  const auto& full = (*logs)[0];
  EXPECT_EQ(chain::to_hex(full.address), "0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc");
  ASSERT_EQ(full.topics.size(), 2u);
  EXPECT_EQ(chain::to_hex(full.topics[0]), "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822");
  EXPECT_EQ(full.data, chain::Bytes(hex("0x00000000000000000000000000000000000000000000000000000000000003e8")));
  EXPECT_EQ(full.block_number, 436u);
  EXPECT_EQ(full.log_index, 2u);
  ASSERT_TRUE(full.transaction_hash.has_value());
  EXPECT_EQ(chain::to_hex(*full.transaction_hash), "0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060");

  const auto& upper = (*logs)[1];
  EXPECT_EQ(chain::to_hex(upper.address), "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640");
  EXPECT_EQ(chain::to_hex(upper.topics.at(0)), "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67");
  EXPECT_EQ(upper.data, chain::Bytes({0xab, 0xcd}));
  EXPECT_EQ(upper.block_number, 437u);
  EXPECT_EQ(upper.log_index, 10u);
  ASSERT_TRUE(upper.transaction_hash.has_value());
  EXPECT_EQ(chain::to_hex(*upper.transaction_hash), "0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22061");

  // A single log object read on its own keeps missing position fields absent.
  auto pending = log_from_json(json::parse(
      R"({"address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc","topics":[],"data":"0x","blockNumber":null,"transactionHash":null,"logIndex":null})"));
  // Read alone, log_from_json accepts null position fields. The whole-answer paths refuse them, as
  // the position test below shows.
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_EQ(pending->address, full.address);
  EXPECT_TRUE(pending->topics.empty());
  EXPECT_TRUE(pending->data.empty());
  EXPECT_FALSE(pending->block_number.has_value());
  EXPECT_FALSE(pending->transaction_hash.has_value());
  EXPECT_FALSE(pending->log_index.has_value());

  // The generic path gives the same records, also where a key comes twice.
  const std::string twice = R"({"jsonrpc":"2.0","id":3,"result":[{"address":"0x00000000000000000000000000000000000000aa",
    "topics":["0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822"],"data":"0x01",
    "blockNumber":null,"blockNumber":"0x1","logIndex":null,"logIndex":"0x5",
    "transactionHash":null,"transactionHash":"0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060",
    "topics":[],"data":"0x02","address":"0x00000000000000000000000000000000000000bb"}]})";
  // Both answers go through logs_from_answer and through parse_response followed by
  // logs_from_json. For the duplicate-key answer, the two paths must agree on every field.
  for (const std::string& text : {std::string(kLogsAnswer), twice}) {
    auto fast = logs_from_answer(text);
    auto generic = logs_from_json(parse_response(text).value());
    ASSERT_TRUE(fast.ok() && generic.ok());
    EXPECT_EQ(generic.value(), fast.value());
  }
}

// A log taken back by a reorganisation is not a swap, on either reading path.
TEST(LogJson, RemovedLogsAreNotEvents) {
  // Builds one log with the given logIndex. A null removed pointer leaves the member out;
  // otherwise its raw JSON text is inserted.
  auto log = [](int index, const char* removed) {
    return std::string(R"({"address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc","topics":[],"data":"0x",)") +
           R"("blockNumber":"0x1","transactionHash":"0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060",)" +
           R"("logIndex":"0x)" + std::to_string(index) + "\"" + (removed ? std::string(R"(,"removed":)") + removed : "") + "}";
  };
  // Logs 1–4 carry removed = false, true, absent and null. Only log 2 is dropped, which leaves
  // indexes 1, 3, 4.
  const std::string text = R"({"jsonrpc":"2.0","id":1,"result":[)" + log(1, "false") + "," + log(2, "true") + "," +
                           log(3, nullptr) + "," + log(4, "null") + "]}";
  auto fast = logs_from_answer(text);
  auto generic = logs_from_json(parse_response(text).value());
  for (const auto* logs : {&fast, &generic}) {
    ASSERT_TRUE(logs->ok()) << logs->error().message();
    std::vector<std::uint64_t> indexes;
    // log_index is dereferenced directly because each of these logs sets logIndex.
    for (const auto& l : logs->value()) indexes.push_back(*l.log_index);
    EXPECT_EQ(indexes, (std::vector<std::uint64_t>{1, 3, 4}));
  }
  // A removed member that is a string is an error, not read as true or false.
  auto odd = logs_from_answer(R"({"jsonrpc":"2.0","id":1,"result":[)" + log(1, "\"yes\"") + "]}");
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().message().find("'removed' is not a boolean"), std::string::npos) << odd.error().message();
}

TEST(LogJson, WrongShapesAreErrorsNotCrashes) {
  constexpr const char* kAddr = R"("address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc")";
  // Notable cases: a trailing space in the address counts as bad hex, and "0xabc" has an odd digit
  // count. A numeric blockNumber is refused because quantities must be hex strings. Seventeen f
  // digits are 68 bits, more than a uint64 holds. A bare array is not a log.
  const std::string cases[][2] = {
      {"{}", "'address' is missing"},
      {std::string("{") + kAddr + R"(,"data":"0x"})", "'topics' is missing"},
      {std::string("{") + kAddr + R"(,"topics":[]})", "'data' is missing"},
      {R"({"address":"0xb4e1","topics":[],"data":"0x"})", "'address' is not 20 bytes of hex"},
      {R"({"address":12,"topics":[],"data":"0x"})", "'address' is not 20 bytes of hex"},
      {std::string("{") + kAddr + R"(,"topics":"0x00","data":"0x"})", "'topics' is not a list"},
      {std::string("{") + kAddr + R"(,"topics":[7],"data":"0x"})", "'topics' is not 32 bytes of hex"},
      {std::string("{") + kAddr +
           R"(,"topics":["0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d8g2"],"data":"0x"})",
       "'topics' is not 32 bytes of hex"},
      {R"({"address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9d ","topics":[],"data":"0x"})",
       "'address' is not 20 bytes of hex"},
      {std::string("{") + kAddr + R"(,"topics":[],"data":"0xabc"})", "'data' is not hex bytes"},
      {std::string("{") + kAddr + R"(,"topics":[],"data":"0xzz"})", "'data' is not hex bytes"},
      {std::string("{") + kAddr + R"(,"topics":[],"data":"0x","blockNumber":436})", "'blockNumber' is not a hex string"},
      {std::string("{") + kAddr + R"(,"topics":[],"data":"0x","logIndex":"0xfffffffffffffffff"})", "'logIndex' is not a hex quantity"},
      {std::string("{") + kAddr + R"(,"topics":[],"data":"0x","transactionHash":"0x12"})", "'transactionHash' is not 32 bytes of hex"},
      {"[]", "a log is not an object"},
  };
  for (const auto& [text, needle] : cases) {
    SCOPED_TRACE(text);
    auto log = log_from_json(json::parse(text));
    ASSERT_FALSE(log.ok());
    EXPECT_NE(log.error().message().find(needle), std::string::npos) << log.error().message();
    // Every error from this reader starts with the deserialization prefix.
    EXPECT_EQ(log.error().message().rfind("deserialization error: ", 0), 0u);
    // The same log inside a whole answer, behind a good one, is refused the same way.
    const std::string good = std::string("{") + kAddr + R"(,"topics":[],"data":"0x","blockNumber":"0x1","logIndex":"0x0",)"
                             R"("transactionHash":"0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060"})";
    auto in_answer = logs_from_answer(R"({"jsonrpc":"2.0","id":1,"result":[)" + good + "," + text + "]}");
    ASSERT_FALSE(in_answer.ok());
    // Inside an answer, a non-object entry is reported by its index (as in "log 0 is not an
    // object" below), not by this text, so only the refusal is checked for "[]".
    if (text != "[]") EXPECT_NE(in_answer.error().message().find(needle), std::string::npos) << in_answer.error().message();
  }

  // Answer-level shapes: a result that is not a list, a non-object entry, and a field error tagged
  // with the log's index. A server error is passed through, and truncated JSON gives a
  // deserialization error.
  const std::pair<const char*, const char*> answers[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"logs":[]}})", "eth_getLogs result is not a list"},
      {R"({"jsonrpc":"2.0","id":1,"result":[1]})", "log 0 is not an object"},
      {R"({"jsonrpc":"2.0","id":1,"result":[{"address":"0x00"}]})", "(log 0)"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"query returned more than 10000 results"}})",
       "error code -32005: query returned more than 10000 results"},
      {R"({"jsonrpc":"2.0","id":1,"result":[)", "deserialization error"},
  };
  for (const auto& [text, needle] : answers) {
    SCOPED_TRACE(text);
    auto logs = logs_from_answer(text);
    ASSERT_FALSE(logs.ok());
    EXPECT_NE(logs.error().message().find(needle), std::string::npos) << logs.error().message();
  }
}

// A log without its position would share the identity (zero hash, 0) with every
// other such log and be deduplicated away: the answer is refused instead, so the
// request fails over to another endpoint or reports the error.
TEST(LogJson, LogsWithoutTheirPositionRefuseTheWholeAnswer) {
  const std::string head = R"({"address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc","topics":[],"data":"0x")";
  const std::string hash = R"("transactionHash":"0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060")";
  const std::string good = head + R"(,"blockNumber":"0x1","logIndex":"0x0",)" + hash + "}";
  // Each case is the second log in the answer, hence "(log 1)". When all three fields are null,
  // transactionHash is the one reported.
  const std::pair<std::string, const char*> cases[] = {
      {head + R"(,"blockNumber":"0x1","logIndex":"0x1"})", "'transactionHash' is missing (log 1)"},
      {head + R"(,"blockNumber":"0x1","logIndex":"0x1","transactionHash":null})", "'transactionHash' is missing (log 1)"},
      {head + R"(,"blockNumber":"0x1",)" + hash + "}", "'logIndex' is missing (log 1)"},
      {head + R"(,"blockNumber":"0x1","logIndex":null,)" + hash + "}", "'logIndex' is missing (log 1)"},
      {head + R"(,"logIndex":"0x1",)" + hash + "}", "'blockNumber' is missing (log 1)"},
      {head + R"(,"blockNumber":null,"logIndex":"0x1",)" + hash + "}", "'blockNumber' is missing (log 1)"},
      {head + R"(,"blockNumber":null,"logIndex":null,"transactionHash":null})", "'transactionHash' is missing (log 1)"},
  };
  for (const auto& [log, needle] : cases) {
    SCOPED_TRACE(log);
    const std::string text = R"({"jsonrpc":"2.0","id":1,"result":[)" + good + "," + log + "]}";
    auto fast = logs_from_answer(text);
    auto generic = logs_from_json(parse_response(text).value());
    // Both reading paths must refuse with the Decode cause and the same text.
    for (const auto* result : {&fast, &generic}) {
      ASSERT_FALSE(result->ok());
      EXPECT_TRUE(result->error().is(ErrorCause::Decode));
      EXPECT_NE(result->error().message().find(needle), std::string::npos) << result->error().message();
      EXPECT_EQ(result->error().message().rfind("deserialization error: ", 0), 0u);
    }
  }
  // Two logs with the same position are both returned, so duplicates are not removed at this
  // stage.
  auto both = logs_from_answer(R"({"jsonrpc":"2.0","id":1,"result":[)" + good + "," + good + "]}");
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->size(), 2u);
}

// Hex digits are decoded sixteen at a time: a bad character anywhere in a block,
// including the neighbours of each digit range, must be refused.
TEST(LogJson, EveryPositionOfAHashIsChecked) {
  const std::string topic = "d78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822";
  const auto answer = [](const std::string& digits, const std::string& data) {
    return R"({"jsonrpc":"2.0","id":1,"result":[{"address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc","topics":["0x)" +
           digits + R"("],"data":"0x)" + data + R"(","blockNumber":"0x1","logIndex":"0x0",)" +
           R"("transactionHash":"0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060"}]})";
  };
  std::string mixed = topic;
  // Upper-casing every third digit (positions 0, 3, 6, …) mixes case at many points. The data gets
  // an extra "0a" so it is 33 bytes, one past a whole word.
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  auto ok = logs_from_answer(answer(mixed, mixed + "0a"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(chain::to_hex(ok->at(0).topics.at(0)), "0x" + topic);
  EXPECT_EQ(chain::to_hex(ok->at(0).data), "0x" + topic + "0a");
  // Each bad character sits just outside a valid range in ASCII ('/' and ':' around the digits,
  // '@' and 'G' around A–F, '`' and 'g' around a–f), plus a space and '~'. Each is placed at all
  // 64 positions of both a topic and the data.
  for (const char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '~'}) {
    for (std::size_t pos = 0; pos < topic.size(); ++pos) {
      std::string digits = topic;
      digits[pos] = bad;
      EXPECT_FALSE(logs_from_answer(answer(digits, "")).ok()) << "topic, '" << bad << "' at " << pos;
      EXPECT_FALSE(logs_from_answer(answer(topic, digits)).ok()) << "data, '" << bad << "' at " << pos;
    }
  }
}

// A block reads number 0x1b4 = 436 and a timestamp whose hex digits are upper case. JSON null
// reads as success with no block.
TEST(LogJson, BlocksAndTransactions) {
  auto block = block_from_json(json::parse(
      R"({"number":"0x1b4","timestamp":"0x6553F100","hash":"0x8f2c","transactions":["0x5c50"],"baseFeePerGas":"0x7"})"));
  ASSERT_TRUE(block.ok()) << block.error().message();
  ASSERT_TRUE(block->has_value());
  EXPECT_EQ((*block)->number, 436u);
  EXPECT_EQ((*block)->timestamp, 0x6553f100u);
  EXPECT_FALSE(block_from_json(json::value(nullptr)).value().has_value());

  // Both number and timestamp are required. A numeric timestamp is refused, like other quantities,
  // and a non-object is refused outright.
  const std::pair<const char*, const char*> bad_blocks[] = {
      {R"({"number":"0x1"})", "'timestamp' is missing"},
      {R"({"timestamp":"0x1"})", "'number' is missing"},
      {R"({"number":"0x1","timestamp":1})", "'timestamp' is not a hex string"},
      {R"("0x1")", "a block is not an object"},
  };
  for (const auto& [text, needle] : bad_blocks) {
    auto bad = block_from_json(json::parse(text));
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_NE(bad.error().message().find(needle), std::string::npos) << bad.error().message();
  }

  constexpr const char* kHash = "0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060";
  // from is given in upper-case hex and comes back lower case, while to is kept as given.
  auto tx = transaction_from_json(json::parse(std::string(R"({"hash":")") + kHash +
                                              R"(","from":"0xF39FD6E51AAD88F6F4CE6AB8827279CFFFB92266","to":"0x7a250d5630b4cf539739df2c5dacb4c659f2488d","nonce":"0x0"})"));
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  ASSERT_TRUE(tx->has_value());
  EXPECT_EQ(chain::to_hex((*tx)->hash), kHash);
  EXPECT_EQ(chain::to_hex((*tx)->from), "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
  ASSERT_TRUE((*tx)->to.has_value());
  EXPECT_EQ(chain::to_hex(*(*tx)->to), "0x7a250d5630b4cf539739df2c5dacb4c659f2488d");

  // A to of null, or no to member at all, both leave to empty, as for a contract creation.
  for (const char* creation : {R"(,"to":null)", ""}) {
    auto created = transaction_from_json(json::parse(std::string(R"({"hash":")") + kHash +
                                                     R"(","from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266")" +
                                                     creation + "}"));
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_FALSE((*created)->to.has_value());
  }
  // Null reads as no transaction. A short hash or from, or a missing from, is an error.
  EXPECT_FALSE(transaction_from_json(json::value(nullptr)).value().has_value());
  EXPECT_FALSE(transaction_from_json(json::parse(R"({"hash":"0x01","from":"0x00"})")).ok());
  EXPECT_FALSE(transaction_from_json(json::parse(std::string(R"({"hash":")") + kHash + R"("})")).ok());
}

TEST(LogJson, FilterParams) {
  chain::LogFilter filter;
  filter.from_block = 0;
  filter.to_block = 436;
  // With only block bounds set, just fromBlock and toBlock appear, as hex quantities (436 gives
  // "0x1b4").
  EXPECT_EQ(json::value(log_filter_params(filter)), json::parse(R"([{"fromBlock":"0x0","toBlock":"0x1b4"}])"));

  filter.address = fixed<20>("0xB4e16d0168e52d35CaCD2c6185b44281Ec28C9Dc");
  filter.topic0 = {fixed<32>("0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822"),
                   fixed<32>("0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67")};
  // The address is written in lower case. The topic0 alternatives become a nested list in the
  // first topics slot, which under eth_getLogs rules matches a log whose first topic is any of
  // them.
  EXPECT_EQ(json::value(log_filter_params(filter)), json::parse(R"([{"fromBlock":"0x0","toBlock":"0x1b4",
      "address":"0xb4e16d0168e52d35cacd2c6185b44281ec28c9dc",
      "topics":[["0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822",
                 "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67"]]}])"));
}

TEST(LogJson, CallParamsAndResults) {
  const auto to = fixed<20>("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
  // Call data goes under "input". The block defaults to "latest", and block 17 is written as
  // "0x11". Empty data is written as "0x".
  EXPECT_EQ(json::value(eth_call_params(to, hex("0x06fdde03"))),
            json::parse(R"([{"to":"0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2","input":"0x06fdde03"},"latest"])"));
  EXPECT_EQ(json::value(eth_call_params(to, {}, 17)),
            json::parse(R"([{"to":"0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2","input":"0x"},"0x11"])"));

  // bytes_from_json accepts "0x" as empty and mixed-case digits, and refuses null and an odd digit
  // count. quantity_from_json needs a hex string with at least one digit, so a JSON number or a
  // bare "0x" is refused.
  EXPECT_EQ(bytes_from_json(json::value("0x")).value(), chain::Bytes{});
  EXPECT_EQ(bytes_from_json(json::value("0x0A0b")).value(), chain::Bytes({0x0a, 0x0b}));
  EXPECT_FALSE(bytes_from_json(json::value(nullptr)).ok());
  EXPECT_FALSE(bytes_from_json(json::value("0x1")).ok());
  EXPECT_EQ(quantity_from_json(json::value("0x1")).value(), 1u);
  EXPECT_FALSE(quantity_from_json(json::value(1)).ok());
  EXPECT_FALSE(quantity_from_json(json::value("0x")).ok());
}

}  // namespace
