// The JSON-RPC client, call batching and the provider's request shapes, over an
// in-process fake endpoint that plays a chain with a Multicall3 contract.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "chain/hex.hpp"
#include "rpc/call_batcher.hpp"
#include "rpc/json_rpc_provider.hpp"
#include "rpc/multicall.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace json = boost::json;
namespace asio = boost::asio;
using namespace quorvane;
using namespace quorvane::rpc;
using namespace std::chrono_literals;

namespace {

// Returns a 20-byte address that is zero except for its last byte. address_of(1) prints as 39
// zeros and a 1.
chain::Address address_of(std::uint8_t n) {
  chain::Address a{};
  a[19] = n;
  return a;
}

// Returns a 32-byte big-endian word with v in its last 8 bytes, matching the shape of a single ABI
// return word.
chain::Bytes word_of(std::uint64_t v) {
  chain::Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w;
}

// A chain behind a transport: contracts are functions of their call data; a
// Multicall3 at the canonical address answers aggregate3, getChainId and
// getBlockNumber unless `multicall_code` is off (then eth_call there returns "0x").
class FakeChain final : public Transport {
 public:
  // success false stands for a revert, and data then holds the revert bytes that error_reply
  // passes back to the client.
  struct Answer {
    bool success = true;
    chain::Bytes data;
  };
  // Each contract is keyed by address and answers from the call data alone. run_call treats an
  // address with no entry as having no code.
  std::map<chain::Address, std::function<Answer(const chain::Bytes&)>> contracts;
  bool multicall_code = true;
  // Consulted first on every post. Returning text replaces the whole reply, and returning nullopt
  // falls through to the normal answer.
  std::function<std::optional<std::string>(const json::object& request)> override_answer;
  std::uint64_t chain_id = 1;
  // 0x1b4 is 436, the value the block-number tests expect.
  std::uint64_t head = 0x1b4;

  // Each body is parsed and recorded before any answer is chosen, so requests() also lists
  // requests whose reply came from override_answer. The mutex guards the log because the tests
  // read it from their own thread.
  asio::awaitable<Result<std::string>> post(std::string body) override {
    const json::value request = json::parse(body);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const auto& obj = request.as_object();
    if (override_answer) {
      if (auto text = override_answer(obj)) co_return *text;
    }
    co_return answer(obj);
  }
  const std::string& url() const override { return url_; }

  // Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
  std::vector<json::value> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Lists requests in the order they were sent. An eth_call gets its target address appended,
  // which lets tests tell a batch sent to the multicall address from a call sent straight to a
  // token.
  std::vector<std::string> methods_and_targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      std::string m(r.at("method").as_string());
      if (m == "eth_call") m += " " + std::string(r.at("params").at(0).at("to").as_string());
      out.push_back(m);
    }
    return out;
  }

  // Echoes the request's own id, so the client can match the reply to its request.
  static std::string reply(const json::object& request, json::value result) {
    return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", std::move(result)}});
  }
  // The data member is set only when data is non-null, so plain errors carry just code and
  // message.
  static std::string error_reply(const json::object& request, int code, std::string message, json::value data = nullptr) {
    json::object error{{"code", code}, {"message", std::move(message)}};
    if (!data.is_null()) error["data"] = std::move(data);
    return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"error", std::move(error)}});
  }

 private:
  // At the multicall address with code, the two fixed queries are answered from chain_id and head.
  // Any other call data is decoded as aggregate3, and each inner call runs through this same
  // function, keeping its own success flag, so one inner revert does not fail the whole batch.
  // Data that fails to decode reverts with empty data.
  Answer run_call(const chain::Address& to, const chain::Bytes& data) const {
    if (to == multicall::kAddress && multicall_code) {
      if (data == multicall::get_chain_id_call()) return {true, word_of(chain_id)};
      if (data == multicall::get_block_number_call()) return {true, word_of(head)};
      auto calls = multicall::decode_aggregate3_calls(data);
      if (!calls.ok()) return {false, {}};
      std::vector<multicall::CallResult> results;
      for (const auto& c : calls.value()) {
        const auto inner = run_call(c.target, c.data);
        results.push_back({inner.success, inner.data});
      }
      return {true, multicall::encode_aggregate3_results(results)};
    }
    const auto it = contracts.find(to);
    if (it == contracts.end()) return {true, {}};  // no code: the call succeeds with nothing
    return it->second(data);
  }

  // For eth_call the target is read from params[0].to and the call data from `input`. A failed
  // call becomes error code 3, with revert_message's text and the raw revert bytes as hex in data.
  // Any other method gets -32601.
  std::string answer(const json::object& request) const {
    const std::string method(request.at("method").as_string());
    if (method == "eth_chainId") return reply(request, json::value(chain::to_quantity(chain_id)));
    if (method == "eth_blockNumber") return reply(request, json::value(chain::to_quantity(head)));
    if (method == "eth_call") {
      const auto& call = request.at("params").at(0).as_object();
      chain::Address to{};
      chain::from_hex_exact(std::string_view(call.at("to").as_string()), to);
      const auto data = *chain::from_hex(std::string_view(call.at("input").as_string()));
      const auto result = run_call(to, data);
      if (!result.success) {
        return error_reply(request, 3, multicall::revert_message(result.data), json::value(chain::to_hex(result.data)));
      }
      return reply(request, json::value(chain::to_hex(result.data)));
    }
    return error_reply(request, -32601, "Method not found");
  }

  mutable std::mutex mutex_;
  std::vector<json::value> requests_;
  std::string url_ = "fake://chain";
};

// Runs one coroutine on the runtime's strand and blocks the test thread for its result, reporting
// "hung" if it is not ready within 10 seconds.
template <typename T>
T run(asio::awaitable<T> op) {
  auto future = asio::co_spawn(runtime::get().strand(), std::move(op), asio::use_future);
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << "hung";
  return future.get();
}

// A token answering name(), symbol(), decimals(); anything else reverts with a reason.
FakeChain::Answer token(const chain::Bytes& data) {
  // The whole call data is compared as hex, so only a bare selector with no arguments matches. The
  // two other known selectors return the small words 1 and 2, so a test can tell which one
  // answered.
  const auto text = chain::to_hex(data);
  if (text == "0x313ce567") return {true, word_of(18)};
  if (text == "0x06fdde03" || text == "0x95d89b41") return {true, word_of(text == "0x06fdde03" ? 1 : 2)};
  // Error(string) "nope"
  return {false, *chain::from_hex("0x08c379a0"
                                  "0000000000000000000000000000000000000000000000000000000000000020"
                                  "0000000000000000000000000000000000000000000000000000000000000004"
                                  "6e6f706500000000000000000000000000000000000000000000000000000000")};
}

// The batcher's second option caps the calls per batch; LargeWindowsAreSplit uses 4 to force a
// split, while 100 here holds every test's calls in one batch.
struct Fixture {
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  std::shared_ptr<JsonRpcClient> client = std::make_shared<JsonRpcClient>(chain);
  // A window far longer than it takes to issue a few requests, so "issued
  // together" holds however busy the machine is.
  std::shared_ptr<CallBatcher> batcher = CallBatcher::create(client, BatcherOptions{200ms, 100});
  // Every fixture has the fake token at address_of(1), the address all token_call calls target.
  Fixture() { chain->contracts[address_of(1)] = token; }
};

// Issues every request at once and collects the outcomes in order.
template <typename T>
std::vector<Result<T>> together(std::vector<std::function<asio::awaitable<Result<T>>()>> ops) {
  // Every coroutine is spawned before any is waited on, so all of them can enter the same batching
  // window. Results come back in the order of ops, whatever order they finish in.
  std::vector<std::future<Result<T>>> futures;
  for (auto& op : ops) futures.push_back(asio::co_spawn(runtime::get().strand(), op(), asio::use_future));
  std::vector<Result<T>> out;
  for (auto& f : futures) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << "hung";
    out.push_back(f.get());
  }
  return out;
}

using Call = std::function<asio::awaitable<Result<chain::Bytes>>()>;

// The lambda holds a shared_ptr to the batcher, so the batcher outlives the coroutine even if the
// caller lets go of it.
Call token_call(const std::shared_ptr<CallBatcher>& b, std::uint8_t token_n, const char* selector) {
  return [b, token_n, selector] { return b->call(address_of(token_n), *chain::from_hex(selector)); };
}

TEST(CallBatcher, CallsIssuedTogetherShareOneAggregate3) {
  Fixture f;
  // Three calls to one token, issued together.
  auto results = together<chain::Bytes>({token_call(f.batcher, 1, "0x06fdde03"), token_call(f.batcher, 1, "0x95d89b41"),
                                         token_call(f.batcher, 1, "0x313ce567")});
  for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(results[0].value(), word_of(1));
  EXPECT_EQ(results[1].value(), word_of(2));
  EXPECT_EQ(results[2].value(), word_of(18));
  // Only one request reaches the node, an eth_call to the multicall address, which means the three
  // calls were packed into one aggregate3.
  EXPECT_EQ(f.chain->methods_and_targets(),
            std::vector<std::string>{"eth_call 0xca11bde05977b3631167028862be2a173976ca11"});
  // aggregate3 at the latest block, with the `input` field.
  const auto request = f.chain->requests().at(0);
  // The batch runs at "latest", and its call data goes in `input` beginning with the aggregate3
  // selector.
  EXPECT_EQ(request.at("params").at(1), "latest");
  EXPECT_TRUE(std::string_view(request.at("params").at(0).at("input").as_string()).starts_with("0x82ad56cb"));
}

TEST(CallBatcher, ARevertFailsOnlyItsOwnCaller) {
  Fixture f;
  auto results = together<chain::Bytes>({token_call(f.batcher, 1, "0x06fdde03"), token_call(f.batcher, 1, "0xdeadbeef"),
                                         token_call(f.batcher, 1, "0x313ce567")});
  ASSERT_TRUE(results[0].ok());
  ASSERT_FALSE(results[1].ok());
  // The reason comes from the inner call's Error(string) data inside the batch result, not from a
  // node error.
  EXPECT_EQ(results[1].error().message(), "execution reverted: nope");
  ASSERT_TRUE(results[2].ok());
  EXPECT_EQ(results[2].value(), word_of(18));
  // The revert still went out in the single shared request.
  EXPECT_EQ(f.chain->requests().size(), 1u);

  // Alone, the same revert comes from the node; both texts say "execution reverted".
  auto alone = run(f.batcher->call(address_of(1), *chain::from_hex("0xdeadbeef")));
  ASSERT_FALSE(alone.ok());
  EXPECT_NE(alone.error().message().find("execution reverted: nope"), std::string::npos) << alone.error().message();
}

// A request alone in its window goes out as its own RPC method, eth_chainId or eth_blockNumber,
// and never through the multicall contract.
TEST(CallBatcher, ALoneRequestGoesOutPlain) {
  const struct {
    const char* name;
    std::function<asio::awaitable<Result<std::uint64_t>>(CallBatcher&)> op;
    const char* method;
    std::uint64_t expected;
  } cases[] = {
      {"chain id", [](CallBatcher& b) { return b.chain_id(); }, "eth_chainId", 1},
      {"block number", [](CallBatcher& b) { return b.block_number(); }, "eth_blockNumber", 0x1b4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto result = run(c.op(*f.batcher));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result.value(), c.expected);
    EXPECT_EQ(f.chain->methods_and_targets(), std::vector<std::string>{c.method});
  }
  Fixture f;
  auto decimals = run(f.batcher->call(address_of(1), *chain::from_hex("0x313ce567")));
  ASSERT_TRUE(decimals.ok());
  EXPECT_EQ(decimals.value(), word_of(18));
  // A lone call goes straight to the token's address, and the batcher's stats show no batches
  // sent.
  EXPECT_EQ(f.chain->methods_and_targets(), std::vector<std::string>{"eth_call 0x0000000000000000000000000000000000000001"});
  EXPECT_EQ(f.batcher->stats().batches, 0u);
}

TEST(CallBatcher, ChainQueriesRideInTheBatch) {
  Fixture f;
  // A chain id other than the default 1, so the answer must have come through this chain's
  // multicall reply.
  f.chain->chain_id = 5;
  auto b = f.batcher;
  auto ids = together<std::uint64_t>({[b] { return b->chain_id(); }, [b] { return b->block_number(); }});
  ASSERT_TRUE(ids[0].ok() && ids[1].ok());
  EXPECT_EQ(ids[0].value(), 5u);
  EXPECT_EQ(ids[1].value(), 0x1b4u);
  // Both queries were answered from one aggregate3, through the multicall contract's two fixed
  // calls.
  EXPECT_EQ(f.chain->methods_and_targets(),
            std::vector<std::string>{"eth_call 0xca11bde05977b3631167028862be2a173976ca11"});
}

TEST(CallBatcher, FailedBatchFallsBackToSingleRequests) {
  const struct {
    const char* name;
    std::function<void(FakeChain&)> break_multicall;
  } cases[] = {
      {"no code at the multicall address", [](FakeChain& c) { c.multicall_code = false; }},
      {"error answer for the batch",
       [](FakeChain& c) {
         // Only eth_call to the multicall address is broken. Every other request falls through to
         // the normal answer, so the single-request fallbacks still succeed.
         c.override_answer = [](const json::object& r) -> std::optional<std::string> {
           const auto& params = r.at("params").as_array();
           if (!params.empty() && params[0].is_object() &&
               params[0].at("to") == "0xca11bde05977b3631167028862be2a173976ca11") {
             return FakeChain::error_reply(r, -32000, "out of gas");
           }
           return std::nullopt;
         };
       }},
      {"answer that does not decode",
       [](FakeChain& c) {
         c.override_answer = [](const json::object& r) -> std::optional<std::string> {
           const auto& params = r.at("params").as_array();
           if (!params.empty() && params[0].is_object() &&
               params[0].at("to") == "0xca11bde05977b3631167028862be2a173976ca11") {
             // A two-byte result, which the batcher cannot decode as aggregate3 results.
             return FakeChain::reply(r, json::value("0x1234"));
           }
           return std::nullopt;
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.break_multicall(*f.chain);
    auto b = f.batcher;
    std::vector<Call> calls = {token_call(b, 1, "0x06fdde03"), token_call(b, 1, "0xdeadbeef"),
                               token_call(b, 1, "0x313ce567")};
    // The fourth caller asks for the chain id and wraps it in a word so all four results share one
    // type. Its fallback request is eth_chainId.
    calls.push_back([b]() -> asio::awaitable<Result<chain::Bytes>> {
      auto id = co_await b->chain_id();
      if (!id.ok()) co_return id.error();
      co_return word_of(id.value());
    });
    auto results = together<chain::Bytes>(calls);
    ASSERT_TRUE(results[0].ok()) << results[0].error().message();
    EXPECT_EQ(results[0].value(), word_of(1));
    ASSERT_FALSE(results[1].ok());
    EXPECT_NE(results[1].error().message().find("execution reverted"), std::string::npos);
    ASSERT_TRUE(results[2].ok());
    EXPECT_EQ(results[2].value(), word_of(18));
    ASSERT_TRUE(results[3].ok()) << results[3].error().message();
    // The default chain id of 1, as answered by eth_chainId.
    EXPECT_EQ(results[3].value(), word_of(1));

    auto sent = f.chain->methods_and_targets();
    ASSERT_EQ(sent.size(), 5u);  // the batch, then each request on its own
    EXPECT_EQ(sent[0], "eth_call 0xca11bde05977b3631167028862be2a173976ca11");
    // The fallback requests may go out in any order, so everything after the batch is sorted
    // before comparing.
    std::sort(sent.begin() + 1, sent.end());
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
              (std::vector<std::string>{"eth_call 0x0000000000000000000000000000000000000001",
                                        "eth_call 0x0000000000000000000000000000000000000001",
                                        "eth_call 0x0000000000000000000000000000000000000001", "eth_chainId"}));
    // However the batch failed, the batcher records exactly one fallback for it.
    EXPECT_EQ(f.batcher->stats().fallbacks, 1u);
  }
}

TEST(CallBatcher, LargeWindowsAreSplit) {
  auto chain = std::make_shared<FakeChain>();
  chain->contracts[address_of(1)] = token;
  // At most 4 calls per batch, so 9 calls issued together become two full batches and a ninth call
  // that is alone.
  auto batcher = CallBatcher::create(std::make_shared<JsonRpcClient>(chain), BatcherOptions{200ms, 4});
  std::vector<Call> calls(9, token_call(batcher, 1, "0x313ce567"));
  for (const auto& r : together<chain::Bytes>(calls)) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), word_of(18));
  }
  // 4 + 4 in two batches, the ninth alone.
  auto sent = chain->methods_and_targets();
  // The two batches and the lone call may go out in any order, so the list is sorted before
  // comparing.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"eth_call 0x0000000000000000000000000000000000000001",
                                            "eth_call 0xca11bde05977b3631167028862be2a173976ca11",
                                            "eth_call 0xca11bde05977b3631167028862be2a173976ca11"}));
}

// The first caller's 20ms timeout is far shorter than the 200ms window, so it gives up before the
// batch is sent. The other two callers must still get their own answers.
TEST(CallBatcher, ACancelledCallerLeavesTheOthersTheirAnswers) {
  Fixture f;
  auto b = f.batcher;
  std::vector<Call> calls = {
      [b]() -> asio::awaitable<Result<chain::Bytes>> {
        auto r = co_await runtime::with_timeout(b->call(address_of(1), *chain::from_hex("0x06fdde03")), 20ms);
        // A timed-out call gives an empty result, which is turned into its own error here.
        if (!r) co_return ErrorReport("gave up");
        co_return std::move(*r);
      },
      token_call(b, 1, "0x313ce567"),
      token_call(b, 1, "0x95d89b41"),
  };
  auto results = together<chain::Bytes>(calls);
  ASSERT_FALSE(results[0].ok());
  EXPECT_EQ(results[0].error().message(), "gave up");
  ASSERT_TRUE(results[1].ok());
  EXPECT_EQ(results[1].value(), word_of(18));
  ASSERT_TRUE(results[2].ok());
  EXPECT_EQ(results[2].value(), word_of(2));
}

// ---------------------------------------------------------------- client and provider

TEST(JsonRpcClient, IdsIncreaseAndErrorsCarryTheServerText) {
  auto chain = std::make_shared<FakeChain>();
  JsonRpcClient client(chain);
  // Two requests in a row, whose recorded ids must increase and whose jsonrpc member must be
  // "2.0".
  auto first = run(client.request("eth_chainId", {}));
  auto second = run(client.request("eth_blockNumber", {}));
  ASSERT_TRUE(first.ok() && second.ok());
  const auto requests = chain->requests();
  EXPECT_LT(requests[0].at("id").to_number<std::uint64_t>(), requests[1].at("id").to_number<std::uint64_t>());
  EXPECT_EQ(requests[0].at("jsonrpc"), "2.0");

  auto unknown = run(client.request("eth_nothing", {}));
  ASSERT_FALSE(unknown.ok());
  // The server's code and message appear in the client's error text in this exact form.
  EXPECT_EQ(unknown.error().message(), "server returned an error response: error code -32601: Method not found");

  chain->override_answer = [](const json::object&) -> std::optional<std::string> { return "<html>oops</html>"; };
  auto garbage = run(client.request("eth_chainId", {}));
  ASSERT_FALSE(garbage.ok());
  // A reply that is not JSON yields an error whose message starts with "deserialization error: ".
  // rfind at position 0 tests only that prefix.
  EXPECT_EQ(garbage.error().message().rfind("deserialization error: ", 0), 0u);
}

TEST(JsonRpcProvider, SendsTheDocumentedRequestShapes) {
  auto chain = std::make_shared<FakeChain>();
  constexpr const char* kHash = "0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060";
  // Block 99 (0x63) is answered with a null result, and every other block number gets one fixed
  // block. The transaction has a null "to", and eth_getLogs returns one log in block 0x1b4.
  chain->override_answer = [](const json::object& r) -> std::optional<std::string> {
    const std::string method(r.at("method").as_string());
    if (method == "eth_getBlockByNumber") {
      if (r.at("params").at(0) == "0x63") return FakeChain::reply(r, nullptr);
      return FakeChain::reply(r, json::parse(R"({"number":"0x1b4","timestamp":"0x64"})"));
    }
    if (method == "eth_getTransactionByHash") {
      return FakeChain::reply(r, json::parse(std::string(R"({"hash":")") + kHash +
                                             R"(","from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","to":null})"));
    }
    if (method == "eth_getLogs") {
      return FakeChain::reply(r, json::parse(R"([{"address":"0x0000000000000000000000000000000000000001",
          "topics":[],"data":"0x01","blockNumber":"0x1b4","logIndex":"0x0",
          "transactionHash":"0x5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060"}])"));
    }
    return std::nullopt;
  };
  chain->contracts[address_of(1)] = token;
  auto provider = JsonRpcProvider::create(chain, ProviderOptions{1ms, 5s, {}});

  auto block = run(provider->block_by_number(436));
  ASSERT_TRUE(block.ok()) << block.error().message();
  EXPECT_EQ(block->value().timestamp, 100u);
  // A null result is read as a missing block, not as an error.
  EXPECT_FALSE(run(provider->block_by_number(99)).value().has_value());

  chain::Hash32 hash{};
  chain::from_hex_exact(kHash, hash);
  auto tx = run(provider->transaction_by_hash(hash));
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_FALSE(tx->value().to.has_value());

  // A call pinned to block 17 must carry the tag 0x11 in its request.
  auto pinned = run(provider->call(address_of(1), *chain::from_hex("0x313ce567"), 17));
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned.value(), word_of(18));

  chain::LogFilter filter;
  filter.from_block = 1;
  filter.to_block = 436;
  auto logs = run(provider->get_logs(filter));
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(logs->at(0).block_number, 436u);

  const auto requests = chain->requests();
  // Five requests were sent: the two block fetches, the transaction, the call and the logs.
  // requests[1] is block 99. The call went straight to the token with the block tag 0x11.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].at("params"), json::parse(R"(["0x1b4", false])"));
  EXPECT_EQ(requests[2].at("params"), json::array{json::value(kHash)});
  EXPECT_EQ(requests[3].at("params"),
            json::parse(R"([{"to":"0x0000000000000000000000000000000000000001","input":"0x313ce567"},"0x11"])"));
  EXPECT_EQ(requests[4].at("method"), "eth_getLogs");
  // The filter's block bounds are sent as hex quantities, and no other filter members are set.
  EXPECT_EQ(requests[4].at("params"), json::parse(R"([{"fromBlock":"0x1","toBlock":"0x1b4"}])"));
}

TEST(JsonRpcProvider, UrlErrorsSurfaceAtCreation) {
  // A URL whose scheme is not supported fails when the provider is created, and the error names
  // the scheme. A well-formed http URL is accepted by create.
  auto bad = JsonRpcProvider::create("ftp://example.org");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported scheme: ftp");
  EXPECT_TRUE(JsonRpcProvider::create("http://127.0.0.1:1").ok());
}

}  // namespace
