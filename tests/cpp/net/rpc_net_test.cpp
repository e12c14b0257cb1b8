// The provider connection against the local chain, directly and through the
// fault-injecting proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <future>
#include <thread>

#include "chain/abi.hpp"
#include "chain/hex.hpp"
#include "rpc/json_rpc_provider.hpp"
#include "rpc/multicall.hpp"
#include "endpoints/rpc_orchestrator.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/devnet.hpp"

namespace json = boost::json;
namespace asio = boost::asio;
using namespace quorvane;
using namespace quorvane::rpc;
using quorvane::test::devnet;
using quorvane::test::FaultProxy;
using namespace std::chrono_literals;

namespace {

// Hex text for the token, the multicall contract, the two swap event topics and three call
// selectors; fixed and bytes turn it into binary where it is used.
constexpr const char* kWeth = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2";
constexpr const char* kMulticall = "0xcA11bde05977b3631167028862bE2a173976CA11";
constexpr const char* kSwapV2 = "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822";
constexpr const char* kSwapV3 = "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67";
constexpr const char* kName = "0x06fdde03";
constexpr const char* kSymbol = "0x95d89b41";
constexpr const char* kDecimals = "0x313ce567";

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
  // A bad string records a failure and yields all zeros, so the test continues and fails on its
  // later comparisons.
  std::array<std::uint8_t, N> out{};
  if (!chain::from_hex_exact(text, out)) ADD_FAILURE() << "bad hex " << text;
  return out;
}
chain::Bytes bytes(std::string_view text) { return *chain::from_hex(text); }

// Runs a coroutine on the runtime; a hang fails the test instead of blocking it.
template <typename T>
T run(asio::awaitable<T> op, std::chrono::seconds limit = 20s) {
  auto future = asio::co_spawn(runtime::get().strand(), std::move(op), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << limit.count() << " s";
    std::abort();  // the coroutine still references the test's objects
  }
  // get() rethrows any exception the coroutine ended with.
  return future.get();
}

// Starts every operation at once and collects the outcomes in order.
template <typename T>
std::vector<T> together(std::vector<std::function<asio::awaitable<T>()>> ops) {
  std::vector<std::future<T>> futures;
  // Every operation is spawned before any is waited on, so all of them are in flight within one
  // batch window. Each wait has its own 20 s limit, and a hang aborts for the same reason as in
  // run.
  for (auto& op : ops) futures.push_back(asio::co_spawn(runtime::get().strand(), op(), asio::use_future));
  std::vector<T> out;
  for (auto& f : futures) {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "hung";
      std::abort();
    }
    out.push_back(f.get());
  }
  return out;
}

using CallOp = std::function<asio::awaitable<Result<chain::Bytes>>()>;

// Returns a factory rather than a started call, so together decides when the call begins. The
// captured shared_ptr keeps the provider alive inside it.
CallOp token_call(std::shared_ptr<JsonRpcProvider> p, std::string token, const char* selector) {
  return [p, token, selector] { return p->call(fixed<20>(token), bytes(selector)); };
}

std::string abi_text(const Result<chain::Bytes>& r) {
  // Errors become text, so a failed call shows its message inside whichever comparison fails.
  if (!r.ok()) return "<error: " + r.error().message() + ">";
  return chain::decode_abi_string(r.value()).value_or("<not a string>");
}

std::uint64_t abi_uint(const Result<chain::Bytes>& r) {
  // A failed call is decoded as empty bytes, and any decode failure gives all ones, a value no
  // test expects.
  auto v = multicall::decode_uint64(r.ok() ? r.value() : chain::Bytes{});
  return v.ok() ? v.value() : ~0ull;
}

// Looks up a token address by symbol in the devnet record. The result is empty when there is no
// record or no matching token, and callers treat that as a reason to skip.
std::string token_by_symbol(const std::string& symbol) {
  const auto& record = devnet().record;
  if (!record) return {};
  for (const auto& [address, info] : record->at("tokens").as_object()) {
    if (info.at("symbol") == symbol.c_str()) return std::string(address);
  }
  return {};
}

// On failure, records it and returns a null pointer.
std::shared_ptr<JsonRpcProvider> provider_for(const std::string& url, ProviderOptions options = {}) {
  auto p = JsonRpcProvider::create(url, options);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  return p.value();
}

// A bare request with id 1 and empty params, posted straight to the transport without going
// through the provider.
std::string rpc_body(const char* method) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":[]})";
}

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

class Net : public ::testing::Test {
 protected:
  // One proxy in front of the devnet serves the whole suite and is deleted once all its tests have
  // run.
  static void SetUpTestSuite() { proxy_ = new FaultProxy(devnet().url); }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    // Rules and counters are cleared before each test, so the counts reflect only that test's
    // traffic.
    proxy().clear();
    proxy().reset_counters();
  }
  static FaultProxy& proxy() { return *proxy_; }

  // Batching tests use a long window: "issued together" must hold on a busy machine.
  static ProviderOptions long_window() {
    ProviderOptions o;
    o.call_batch_wait = 300ms;
    return o;
  }

 private:
  static FaultProxy* proxy_;
};
FaultProxy* Net::proxy_ = nullptr;

TEST_F(Net, ChainIdAndBlockNumber) {
  auto p = provider_for(devnet().url);
  // The head is read from the node directly, not through the provider, and serves as the expected
  // value.
  const auto head = chain::parse_quantity(std::string_view(test::rpc_call(devnet().url, "eth_blockNumber").as_string()));
  auto id = run(p->chain_id());
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id.value(), 1u);
  auto number = run(p->block_number());
  ASSERT_TRUE(number.ok()) << number.error().message();
  EXPECT_EQ(number.value(), *head);

  // Together they travel as getChainId()/getBlockNumber() inside one aggregate3.
  auto q = provider_for(proxy().url(), long_window());
  auto both = together<Result<std::uint64_t>>({[q] { return q->chain_id(); }, [q] { return q->block_number(); }});
  ASSERT_TRUE(both[0].ok()) << both[0].error().message();
  ASSERT_TRUE(both[1].ok()) << both[1].error().message();
  EXPECT_EQ(both[0].value(), 1u);
  EXPECT_EQ(both[1].value(), *head);
  // One eth_call to the multicall address, inside a single HTTP request.
  EXPECT_EQ(proxy().eth_call_count(kMulticall), 1u);
  EXPECT_EQ(proxy().counters().at("http_requests"), 1);
}

TEST_F(Net, TokenCallsIssuedTogetherRideInOneRequest) {
  auto p = provider_for(proxy().url(), long_window());
  auto r = together<Result<chain::Bytes>>(
      {token_call(p, kWeth, kName), token_call(p, kWeth, kSymbol), token_call(p, kWeth, kDecimals)});
  EXPECT_EQ(abi_text(r[0]), "Wrapped Ether");
  EXPECT_EQ(abi_text(r[1]), "WETH");
  EXPECT_EQ(abi_uint(r[2]), 18u);
  const auto counters = proxy().counters();
  EXPECT_EQ(counters.at("http_requests"), 1);
  EXPECT_EQ(counters.at("methods"), json::object({{"eth_call", 1}}));
  EXPECT_EQ(proxy().eth_call_count(kMulticall), 1u);
  // No call reaches the token address directly; all three went through the multicall contract.
  EXPECT_EQ(proxy().eth_call_count(kWeth), 0u);
}

TEST_F(Net, ARevertInsideABatchFailsOnlyItsCaller) {
  const auto noname = token_by_symbol("NONAME");
  if (noname.empty()) GTEST_SKIP() << "needs the devnet record";
  auto p = provider_for(proxy().url(), long_window());
  auto r = together<Result<chain::Bytes>>(
      {token_call(p, kWeth, kSymbol), token_call(p, noname, kName), token_call(p, noname, kDecimals)});
  EXPECT_EQ(abi_text(r[0]), "WETH");
  ASSERT_FALSE(r[1].ok());
  EXPECT_TRUE(contains(r[1].error().message(), "execution reverted")) << r[1].error().message();
  EXPECT_EQ(abi_uint(r[2]), 9u);
  // The revert fails only the second caller, and all three calls still shared one HTTP request.
  EXPECT_EQ(proxy().counters().at("http_requests"), 1);

  // Sent alone, the node's own revert error says the same.
  auto alone = run(p->call(fixed<20>(noname), bytes(kName)));
  ASSERT_FALSE(alone.ok());
  EXPECT_TRUE(contains(alone.error().message(), "execution reverted")) << alone.error().message();
  // One direct call to the token, because inside the batch the call had gone to the multicall
  // address instead.
  EXPECT_EQ(proxy().eth_call_count(noname), 1u);
}

TEST_F(Net, ALoneCallGoesOutDirectly) {
  auto p = provider_for(proxy().url());
  auto decimals = run(p->call(fixed<20>(kWeth), bytes(kDecimals)));
  EXPECT_EQ(abi_uint(decimals), 18u);
  EXPECT_EQ(proxy().eth_call_count(kWeth), 1u);
  EXPECT_EQ(proxy().eth_call_count(kMulticall), 0u);
}

TEST_F(Net, BatchFallsBackToSingleRequestsWithoutMulticallCode) {
  const auto& url = devnet().url;
  const auto code = test::rpc_call(url, "eth_getCode", {kMulticall, "latest"});
  // More than two characters means there is code beyond the 0x prefix.
  ASSERT_GT(code.as_string().size(), 2u);
  test::rpc_call(url, "anvil_setCode", {kMulticall, "0x"});
  // The destructor puts the code back even when an ASSERT returns early, so later tests still find
  // the multicall contract.
  struct Restore {
    std::string url;
    json::value code;
    ~Restore() { test::rpc_call(url, "anvil_setCode", {kMulticall, code}); }
  } restore{url, code};

  auto p = provider_for(proxy().url(), long_window());
  std::vector<CallOp> ops{token_call(p, kWeth, kName), token_call(p, kWeth, kSymbol), token_call(p, kWeth, kDecimals)};
  // A chain id request joins the batch and is turned into a 32-byte word whose last byte is the
  // id, so abi_uint reads it back: id 1 gives 1.
  ops.push_back([p]() -> asio::awaitable<Result<chain::Bytes>> {
    auto id = co_await p->chain_id();
    if (!id.ok()) co_return id.error();
    chain::Bytes word(32, 0);
    word[31] = static_cast<std::uint8_t>(id.value());
    co_return word;
  });
  auto r = together<Result<chain::Bytes>>(ops);
  EXPECT_EQ(abi_text(r[0]), "Wrapped Ether");
  EXPECT_EQ(abi_text(r[1]), "WETH");
  EXPECT_EQ(abi_uint(r[2]), 18u);
  EXPECT_EQ(abi_uint(r[3]), 1u);
  EXPECT_EQ(proxy().eth_call_count(kMulticall), 1u);  // the batch, answered with "0x"
  // With the batch answered empty, each token call is sent again on its own, and the chain id goes
  // out as its own method.
  EXPECT_EQ(proxy().eth_call_count(kWeth), 3u);
  EXPECT_EQ(proxy().method_count("eth_chainId"), 1u);
}

TEST_F(Net, FailureTextsCarryWhatTheRetryPolicyReads) {
  // Each case scripts one failure for eth_blockNumber and names text that the failure message must
  // contain.
  const struct {
    const char* name;
    json::object rule;
    const char* needle;
  } cases[] = {
      {"429", {{"http_status", 429}}, "HTTP error 429 Too Many Requests: "},
      {"503", {{"http_status", 503}}, "HTTP error 503 Service Unavailable: "},
      {"503 with a body", {{"http_status", 503}, {"body", "upstream overloaded\n"}},
       "HTTP error 503 Service Unavailable: upstream overloaded"},
      {"JSON-RPC error", {{"jsonrpc_error", {{"code", -32005}, {"message", "limit exceeded"}}}},
       "server returned an error response: error code -32005: limit exceeded"},
      {"dropped connection", {{"drop", true}}, "connection"},
  };
  auto p = provider_for(proxy().url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = c.rule;
    rule["method"] = "eth_blockNumber";
    // The rule targets eth_blockNumber only, so the provider's other traffic is unaffected.
    proxy().rule(rule);
    auto failed = run(p->block_number());
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(contains(failed.error().message(), c.needle)) << failed.error().message();
    // The transport is not poisoned by the failure.
    proxy().clear();
    auto fine = run(p->block_number());
    EXPECT_TRUE(fine.ok()) << fine.error().message();
  }

  // The getLogs error text is checked whole, node message included.
  proxy().rule({{"method", "eth_getLogs"},
                {"jsonrpc_error", {{"code", -32701}, {"message", "Please specify an address in your request"}}}});
  chain::LogFilter filter;
  // Only the upper bound is set; the lower one keeps its default.
  filter.to_block = 10;
  auto logs = run(p->get_logs(filter));
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().message(),
            "server returned an error response: error code -32701: Please specify an address in your request");
}

TEST_F(Net, RefusedConnectionSaysSo) {
  // A port that was free a moment ago: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the system pick a free loopback port, which getsockname then reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // sin_port is in network byte order, hence ntohs.
  auto p = provider_for("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto id = run(p->chain_id());
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(contains(id.error().message(), "connection refused")) << id.error().message();
}

TEST_F(Net, ASilentEndpointEndsAtTheDeadline) {
  proxy().rule({{"method", "eth_blockNumber"}, {"silence", true}});
  ProviderOptions options;
  // A 300 ms request timeout against a silent endpoint. The error message must name both the
  // duration and the URL.
  options.request_timeout = 300ms;
  auto p = provider_for(proxy().url(), options);
  const auto start = std::chrono::steady_clock::now();
  auto number = run(p->block_number());
  ASSERT_FALSE(number.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(number.error().message(), "request timeout after 300ms to " + proxy().url());
  proxy().clear();
  auto fine = run(p->block_number());
  EXPECT_TRUE(fine.ok()) << fine.error().message();
}

TEST_F(Net, CancellingAnInFlightRequestStopsItAndDropsTheConnection) {
  proxy().rule({{"method", "eth_blockNumber"}, {"silence", true}});
  // The transport's own deadline is 30 s, so ending under 10 s shows that the outer 50 ms timeout
  // cancelled the socket wait.
  auto transport = HttpTransport::create(proxy().url()).value();  // default 30 s deadline
  const auto start = std::chrono::steady_clock::now();
  // with_timeout yields an empty optional when its deadline ends the operation.
  auto cut = run(runtime::with_timeout(transport->post(rpc_body("eth_blockNumber")), 50ms));
  EXPECT_FALSE(cut.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the socket wait was not cancelled";
  // The cancelled connection is not put back in the pool.
  EXPECT_EQ(transport->stats().idle, 0u);

  proxy().clear();
  auto next = run(transport->post(rpc_body("eth_blockNumber")));
  ASSERT_TRUE(next.ok()) << next.error().message();
  // A fresh connection: reusing the cancelled one would have stalled behind the
  // unanswered request.
  EXPECT_EQ(transport->stats().connections_opened, 2u);
  // The new connection goes back to the pool once its answer has arrived.
  EXPECT_EQ(transport->stats().idle, 1u);

  // The same through the provider's plain (unbatched) requests.
  proxy().rule({{"method", "eth_getBlockByNumber"}, {"silence", true}});
  auto p = provider_for(proxy().url());
  // The same 50 ms cut, applied to a block request sent by the provider.
  auto block = run(runtime::with_timeout(p->block_by_number(1), 50ms));
  EXPECT_FALSE(block.has_value());
  proxy().clear();
  auto again = run(p->block_by_number(1));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->has_value());
}

TEST_F(Net, KeepAliveReusesConnections) {
  auto transport = HttpTransport::create(proxy().url()).value();
  // Thirty requests one after another should open one connection and reuse it 29 times.
  for (int i = 0; i < 30; ++i) {
    auto r = run(transport->post(rpc_body("eth_blockNumber")));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(transport->stats().connections_opened, 1u);
  EXPECT_EQ(transport->stats().reused, 29u);
  EXPECT_EQ(proxy().counters().at("connections"), 1);

  // Concurrent requests need more connections, but no more than run at once.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::function<asio::awaitable<Result<std::string>>()>> ops(
        8, [transport] { return transport->post(rpc_body("eth_chainId")); });
    for (const auto& r : together<Result<std::string>>(ops)) ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Four rounds of eight concurrent requests need at most the one pooled connection plus eight
  // more.
  EXPECT_LE(transport->stats().connections_opened, 9u);
  // Thirty sequential requests plus 4 rounds of 8 gives 62.
  EXPECT_EQ(transport->stats().requests, 62u);
}

// A wide fan-out waits for connections rather than opening one per request: the
// process cannot run out of descriptors, and the waiting requests still finish.
TEST_F(Net, ConnectionsPerEndpointAreCapped) {
  // Each answer takes 100 ms, so the twelve requests overlap and must wait their turn for one of
  // three connections.
  proxy().rule({{"method", "eth_chainId"}, {"latency_ms", 100}});
  HttpOptions options;
  options.max_connections = 3;
  auto transport = HttpTransport::create(proxy().url(), options).value();
  std::vector<std::function<asio::awaitable<Result<std::string>>()>> ops(
      12, [transport] { return transport->post(rpc_body("eth_chainId")); });
  for (const auto& r : together<Result<std::string>>(ops)) ASSERT_TRUE(r.ok()) << r.error().message();
  // Exactly three in use at the peak: the cap was reached but never exceeded.
  EXPECT_EQ(transport->stats().most_in_use, 3u);
  EXPECT_LE(proxy().counters().at("connections").as_int64(), 3);
}

// About a kilobyte per inflated megabyte: the cap ends the request with a clear
// error long before memory goes.
TEST_F(Net, AGzipBombIsRefusedAtTheInflatedCap) {
  // The bomb inflates to 8 << 20 = 8,388,608 bytes against a cap of 1 << 20 = 1,048,576, the
  // number that appears in the message.
  proxy().rule({{"method", "eth_getLogs"}, {"raw_gzip_body", {{"bomb", 8 << 20}}}});
  HttpOptions options;
  options.max_inflated_bytes = 1 << 20;
  auto transport = HttpTransport::create(proxy().url(), options).value();
  auto answer = run(transport->post(rpc_body("eth_getLogs")));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().is(ErrorCause::Decode));
  EXPECT_TRUE(contains(answer.error().message(), "gzip: inflated body exceeds 1048576 bytes")) << answer.error().message();
  // 150 << 20 is 157,286,400 bytes.
  EXPECT_GE(HttpOptions{}.max_inflated_bytes, std::size_t{150} << 20) << "far above the largest real answers";
}

TEST_F(Net, APooledConnectionTheServerClosedIsReplaced) {
  auto transport = HttpTransport::create(proxy().url()).value();
  ASSERT_TRUE(run(transport->post(rpc_body("eth_chainId"))).ok());
  ASSERT_EQ(transport->stats().idle, 1u);
  proxy().restart();  // closes every connection, listens again on the same port
  auto after = run(transport->post(rpc_body("eth_chainId")));
  ASSERT_TRUE(after.ok()) << after.error().message();
  // The server closed the pooled connection, so a second one is opened and the request still
  // succeeds.
  EXPECT_EQ(transport->stats().connections_opened, 2u);
}

TEST_F(Net, GzipAnswersAreInflated) {
  const auto& record = devnet().record;
  chain::LogFilter filter;
  // Without a record, the range 0 to 1000 is read.
  filter.from_block = record ? record->at("from_block").to_number<std::uint64_t>() : 0;
  filter.to_block = record ? record->at("to_block").to_number<std::uint64_t>() : 1000;
  auto plain = run(provider_for(devnet().url)->get_logs(filter));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_FALSE(plain->empty());

  // "force" compresses whatever the client asked; true only when it accepts gzip.
  for (const json::value mode : {json::value("force"), json::value(true)}) {
    SCOPED_TRACE(json::serialize(mode));
    proxy().rule({{"method", "eth_getLogs"}, {"gzip", mode}});
    auto p = provider_for(proxy().url());
    auto logs = run(p->get_logs(filter));
    ASSERT_TRUE(logs.ok()) << logs.error().message();
    // The inflated answer must decode to the same logs as the plain one.
    EXPECT_EQ(logs.value(), plain.value());
    EXPECT_EQ(p->http()->stats().gzip_answers, 1u);
  }
}

TEST_F(Net, LogsBlocksAndTransactionsMatchTheRecord) {
  const auto& record = devnet().record;
  if (!record) GTEST_SKIP() << "needs the devnet record";
  auto p = provider_for(devnet().url);
  chain::LogFilter filter;
  filter.from_block = record->at("from_block").to_number<std::uint64_t>();
  filter.to_block = record->at("to_block").to_number<std::uint64_t>();
  filter.topic0 = {fixed<32>(kSwapV2), fixed<32>(kSwapV3)};
  auto logs = run(p->get_logs(filter));
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  const auto& swaps = record->at("swaps").as_array();
  // The record lists swaps in the order the logs come back, so they are compared by position.
  ASSERT_EQ(logs->size(), swaps.size());
  for (std::size_t i = 0; i < swaps.size(); ++i) {
    const auto& swap = swaps[i].as_object();
    const auto& log = (*logs)[i];
    EXPECT_EQ(log.block_number, swap.at("block_number").to_number<std::uint64_t>());
    EXPECT_EQ(log.log_index, swap.at("log_index").to_number<std::uint64_t>());
    ASSERT_TRUE(log.transaction_hash.has_value());
    EXPECT_EQ(chain::to_hex(*log.transaction_hash), swap.at("tx_hash").as_string());
    EXPECT_EQ(log.address, fixed<20>(std::string_view(swap.at("pool_address").as_string())));
  }

  const auto& first = swaps.at(0).as_object();
  const auto first_block = first.at("block_number").to_number<std::uint64_t>();
  auto block = run(p->block_by_number(first_block));
  ASSERT_TRUE(block.ok()) << block.error().message();
  ASSERT_TRUE(block->has_value());
  EXPECT_EQ((*block)->number, first_block);
  EXPECT_EQ((*block)->timestamp, first.at("block_timestamp").to_number<std::uint64_t>());
  // A block ten million past the first is not there: the result is an empty optional, not an
  // error.
  auto missing = run(p->block_by_number(first_block + 10'000'000));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  auto tx = run(p->transaction_by_hash(fixed<32>(std::string_view(first.at("tx_hash").as_string()))));
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  ASSERT_TRUE(tx->has_value());
  EXPECT_EQ((*tx)->from, fixed<20>(std::string_view(first.at("tx_from").as_string())));
  ASSERT_TRUE((*tx)->to.has_value());
  EXPECT_EQ(*(*tx)->to, fixed<20>(std::string_view(first.at("tx_to").as_string())));
  auto unknown = run(p->transaction_by_hash(chain::Hash32{}));
  ASSERT_TRUE(unknown.ok()) << unknown.error().message();
  EXPECT_FALSE(unknown->has_value());

  // A call pinned to a block goes out on its own, at that block.
  auto q = provider_for(proxy().url(), long_window());
  auto pinned = run(q->call(fixed<20>(kWeth), bytes(kDecimals), first_block));
  EXPECT_EQ(abi_uint(pinned), 18u);
  // The pinned call goes straight to the token address, even with the long batch window.
  EXPECT_EQ(proxy().eth_call_count(kWeth), 1u);
  EXPECT_EQ(proxy().eth_call_count(kMulticall), 0u);
}

TEST_F(Net, ManyCallersShareOneProvider) {
  auto p = provider_for(proxy().url());
  std::vector<CallOp> ops;
  // The 48 token calls alternate between decimals (even i) and symbol (odd i). A block read is
  // added after i = 0, 8, ..., 40, six in all, for 54 operations.
  for (int i = 0; i < 48; ++i) {
    ops.push_back(token_call(p, kWeth, i % 2 ? kSymbol : kDecimals));
    if (i % 8 == 0) {
      ops.push_back([p]() -> asio::awaitable<Result<chain::Bytes>> {
        auto block = co_await p->block_by_number(1);
        if (!block.ok()) co_return block.error();
        // has_value is packed into one byte, so a found block reads as {1}.
        co_return chain::Bytes{static_cast<std::uint8_t>(block->has_value())};
      });
    }
  }
  auto results = together<Result<chain::Bytes>>(ops);
  // k walks the results in the order the operations were pushed, stepping over the block reads.
  std::size_t k = 0;
  for (int i = 0; i < 48; ++i) {
    if (i % 2) {
      EXPECT_EQ(abi_text(results[k]), "WETH");
    } else {
      EXPECT_EQ(abi_uint(results[k]), 18u);
    }
    ++k;
    if (i % 8 == 0) {
      ASSERT_TRUE(results[k].ok()) << results[k].error().message();
      EXPECT_EQ(results[k].value(), chain::Bytes{1});
      ++k;
    }
  }
}

TEST(NetTls, AnUntrustedCertificateIsRefusedNotHung) {
  // A TLS proxy in front of the devnet, presenting its own self-signed certificate.
  FaultProxy tls(devnet().url, /*tls=*/true);
  ASSERT_TRUE(tls.url().starts_with("https://localhost:")) << tls.url();
  const auto start = std::chrono::steady_clock::now();
  auto refused = run(provider_for(tls.url())->chain_id());
  ASSERT_FALSE(refused.ok());
  // The refusal must come quickly rather than after a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(contains(refused.error().message(), "certificate verify failed: self-signed certificate"))
      << refused.error().message();

  // Trusting the certificate is all that was missing: SNI, names and keep-alive work.
  ProviderOptions trusted;
  trusted.extra_ca_file = tls.cert_file();
  auto p = provider_for(tls.url(), trusted);
  for (int i = 0; i < 3; ++i) {
    auto id = run(p->chain_id());
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id.value(), 1u);
  }
  // Three calls over a single TLS connection, so keep-alive holds after the handshake.
  EXPECT_EQ(p->http()->stats().connections_opened, 1u);

  // The same server under a name its certificate does not carry: "127.1" is the
  // loopback address written short, but not one of the certificate's names.
  const auto port = tls.url().substr(tls.url().rfind(':') + 1);
  // The port is everything after the last colon of the proxy URL.
  auto misnamed = run(provider_for("https://127.1:" + port, trusted)->chain_id());
  ASSERT_FALSE(misnamed.ok());
  EXPECT_TRUE(contains(misnamed.error().message(), "certificate verify failed: hostname mismatch"))
      << misnamed.error().message();
}

}  // namespace

namespace {

// The loser of a race is cancelled: its endpoint sees the request abandoned rather
// than answered and parsed for nothing. An endpoint whose breaker is open is left
// out of the next race.
TEST_F(Net, RaceLosersAreAbandonedAndOpenBreakersSitOut) {
  FaultProxy slow(devnet().url);
  // The second endpoint delays eth_getLogs by 5 s, so it loses any logs race.
  slow.rule({{"method", "eth_getLogs"}, {"latency_ms", 5000}});
  rpc::EndpointSettings config;
  config.rpc_urls = {proxy().url(), slow.url()};
  config.providers_to_race = 2;
  auto orchestrator = run(RpcOrchestrator::with_config(config));
  ASSERT_TRUE(orchestrator.ok()) << orchestrator.error().message();
  ASSERT_EQ(orchestrator->providers().size(), 2u);
  // The whole chain: a non-empty answer is taken at once, an empty one would wait
  // for a second opinion.
  chain::LogFilter filter;
  filter.from_block = 0;
  filter.to_block = run(orchestrator->get_block_number()).value();
  // The block-number race has a loser too, which may settle (and be scored) a
  // moment after the race: wait until the slow endpoint's score holds still.
  auto score_before = orchestrator->providers()[1]->health_score.load();
  // Samples every 50 ms, at most 100 times (5 s), and stops after five equal samples in a row.
  for (int still = 0, i = 0; still < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto now = orchestrator->providers()[1]->health_score.load();
    still = now == score_before ? still + 1 : 0;
    score_before = now;
  }
  const auto start = std::chrono::steady_clock::now();
  auto logs = run(orchestrator->get_logs(filter));
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  // Under 4 s shows the fast answer was taken without waiting for the 5 s one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Up to 300 polls of 10 ms, 3 s in all, for the slow proxy to register its request as abandoned.
  for (int i = 0; i < 300 && slow.counters().at("abandoned").as_int64() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slow.counters().at("abandoned").as_int64(), 1);
  EXPECT_EQ(orchestrator->providers()[1]->health_score.load(), score_before) << "a cancelled loser is not scored";

  // Forces the slow endpoint's breaker open; its eth_getLogs count must stay at the one request
  // from the first race.
  orchestrator->providers()[1]->circuit_breaker->transition_to_open();
  ASSERT_TRUE(run(orchestrator->get_logs(filter)).ok());
  EXPECT_EQ(slow.method_count("eth_getLogs"), 1u) << "the open breaker kept it out of the second race";
}

}  // namespace
