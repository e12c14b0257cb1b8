// The load-sharing endpoint set believes no single endpoint's "nothing there",
// asks another endpoint what one refused, and takes no answer that does not
// match its request: over in-process endpoints that each play one part.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>

#include "chain/hex.hpp"
#include "chain/topics.hpp"
#include "endpoints/endpoint_pool.hpp"
#include "runtime/runtime.hpp"

namespace json = boost::json;
namespace asio = boost::asio;
using namespace quorvane;
using namespace quorvane::endpoints;

namespace {

// Answers each call (alone or in a batch array) with what `answer` makes of it:
// a result, or an error object when it returns {"error": ...}.
class Scripted final : public rpc::Transport {
 public:
  using Answer = std::function<json::value(const json::object& call)>;
  Scripted(std::string url, Answer answer, bool string_ids = false)
      : url_(std::move(url)), answer_(std::move(answer)), string_ids_(string_ids) {}

  asio::awaitable<Result<std::string>> post(std::string body) override {
    ++posts;
    const json::value request = json::parse(body);
    if (const auto* calls = request.if_array()) {
      json::array out;
      for (const auto& c : *calls) out.push_back(reply(c.as_object()));
      co_return json::serialize(out);
    }
    co_return json::serialize(reply(request.as_object()));
  }
  const std::string& url() const override { return url_; }
  int posts = 0;

 private:
  json::value reply(const json::object& call) {
    json::value id = call.at("id");
    if (string_ids_) id = json::string(std::to_string(id.to_number<std::uint64_t>()));
    json::value made = answer_(call);
    json::object out{{"jsonrpc", "2.0"}, {"id", id}};
    if (const auto* o = made.if_object(); o != nullptr && o->contains("error")) {
      out["error"] = o->at("error");
    } else {
      out["result"] = std::move(made);
    }
    return out;
  }
  std::string url_;
  Answer answer_;
  bool string_ids_;
};

template <typename T>
T run(asio::awaitable<T> work) {
  return asio::co_spawn(runtime::get().strand(), std::move(work), asio::use_future).get();
}

json::value error_object(int code, const char* message) {
  return json::object{{"error", json::object{{"code", code}, {"message", message}}}};
}

constexpr std::uint64_t kHead = 100;

// A chain whose every block exists up to kHead and whose only log is one V2
// swap in block 50.
json::value honest(const json::object& call) {
  const auto method = call.at("method").as_string();
  if (method == "eth_blockNumber") return json::string(chain::to_quantity(kHead));
  if (method == "eth_getBlockByNumber") {
    return json::object{{"number", call.at("params").at(0)}, {"timestamp", "0x10"}, {"transactions", json::array{}}};
  }
  if (method == "eth_getLogs") {
    const auto& filter = call.at("params").at(0).as_object();
    const auto from = *chain::parse_quantity(filter.at("fromBlock").as_string());
    const auto to = *chain::parse_quantity(filter.at("toBlock").as_string());
    json::array logs;
    if (from <= 50 && 50 <= to) {
      logs.push_back(json::object{{"address", "0x" + std::string(40, '1')},
                                  {"topics", json::array{chain::to_hex(chain::uniswap_v2_swap_topic()),
                                                         "0x" + std::string(64, '0'), "0x" + std::string(64, '0')}},
                                  {"data", "0x" + std::string(256, '0')},
                                  {"blockNumber", "0x32"},
                                  {"transactionHash", "0x" + std::string(64, 'a')},
                                  {"logIndex", "0x0"}});
    }
    return logs;
  }
  return "0x01";
}

std::shared_ptr<EndpointPool> pool_of(std::vector<std::shared_ptr<Scripted>> endpoints) {
  std::vector<rpc::TransportPtr> transports(endpoints.begin(), endpoints.end());
  EndpointOptions options;
  options.max_attempts = 4;
  return EndpointPool::over(std::move(transports), options, 1);
}

rpc::LogQuery swaps_of(std::uint64_t from, std::uint64_t to) {
  rpc::LogQuery q;
  q.from_block = from;
  q.to_block = to;
  q.topic0 = {chain::uniswap_v2_swap_topic()};
  return q;
}

TEST(EndpointPool, OneEndpointsWordIsNotEnough) {
  struct Case {
    const char* name;
    Scripted::Answer liar;
    // What the block call and the log request come to with the liar beside an
    // honest endpoint, in either order.
    bool block_read;
    std::size_t swaps;
  };
  const Case cases[] = {
      {"null block", [](const json::object& c) { return c.at("method") == "eth_getBlockByNumber" ? json::value(nullptr) : honest(c); },
       true, 1},
      {"refused call", [](const json::object& c) { return c.at("method") == "eth_getBlockByNumber" ? error_object(-32000, "header not found") : honest(c); },
       true, 1},
      {"empty logs", [](const json::object& c) { return c.at("method") == "eth_getLogs" ? json::value(json::array{}) : honest(c); },
       true, 1},
      {"lagging head", [](const json::object& c) {
         return c.at("method") == "eth_blockNumber" ? json::value(chain::to_quantity(kHead - 60)) : honest(c);
       }, true, 1},
      {"stray log", [](const json::object& c) {
         auto v = honest(c);
         if (c.at("method") == "eth_getLogs" && !v.as_array().empty()) v.as_array()[0].as_object()["blockNumber"] = "0x99";
         return v;
       }, true, 1},
  };
  for (const auto& c : cases) {
    for (bool liar_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (liar_first ? ", liar first" : ", liar second"));
      auto liar = std::make_shared<Scripted>("http://liar", c.liar);
      auto good = std::make_shared<Scripted>("http://good", honest);
      auto pool = liar_first ? pool_of({liar, good}) : pool_of({good, liar});
      std::vector<rpc::RpcCall> calls = {{"eth_getBlockByNumber", json::array{"0x32", true}}, {"eth_call", json::array{}}};
      auto answers = run(pool->call_batch(calls));
      ASSERT_TRUE(answers.ok());
      ASSERT_TRUE((*answers)[0].ok()) << (*answers)[0].error().message();
      EXPECT_EQ((*answers)[0]->is_object(), c.block_read);
      auto swaps = run(pool->get_swaps(swaps_of(40, 60)));
      ASSERT_TRUE(swaps.ok()) << swaps.error().message();
      EXPECT_EQ(swaps->rows.size(), c.swaps);
    }
  }
}

TEST(EndpointPool, WhatEveryEndpointSaysStands) {
  auto nulls = [](const json::object& c) { return c.at("method") == "eth_getBlockByNumber" ? json::value(nullptr) : honest(c); };
  auto refuses = [](const json::object& c) { return c.at("method") == "eth_call" ? error_object(3, "execution reverted") : honest(c); };
  auto pool = pool_of({std::make_shared<Scripted>("http://a", nulls), std::make_shared<Scripted>("http://b", nulls)});
  auto block = run(pool->call({"eth_getBlockByNumber", json::array{"0x32", true}}));
  ASSERT_TRUE(block.ok());
  EXPECT_TRUE(block->is_null()) << "two endpoints agree the block is unknown";

  pool = pool_of({std::make_shared<Scripted>("http://a", refuses), std::make_shared<Scripted>("http://b", refuses)});
  auto call = run(pool->call({"eth_call", json::array{}}));
  ASSERT_FALSE(call.ok());
  EXPECT_TRUE(call.error().is(ErrorCause::Revert)) << call.error().message();

  // Nothing there, and no second endpoint to confirm it: said, not believed.
  auto empty = [](const json::object& c) { return c.at("method") == "eth_getLogs" ? json::value(json::array{}) : honest(c); };
  auto down = [](const json::object&) { return error_object(-32603, "internal error"); };
  pool = pool_of({std::make_shared<Scripted>("http://a", empty), std::make_shared<Scripted>("http://b", down)});
  auto swaps = run(pool->get_swaps(swaps_of(40, 60)));
  ASSERT_FALSE(swaps.ok());

  // Alone, an endpoint's empty answer is all there is.
  pool = pool_of({std::make_shared<Scripted>("http://a", empty)});
  swaps = run(pool->get_swaps(swaps_of(40, 60)));
  ASSERT_TRUE(swaps.ok());
  EXPECT_TRUE(swaps->rows.empty());
}

TEST(EndpointPool, IdsEchoedAsTextAreOurs) {
  auto texts = std::make_shared<Scripted>("http://a", honest, true);
  auto pool = pool_of({texts});
  std::vector<rpc::RpcCall> calls = {{"eth_getBlockByNumber", json::array{"0x32", true}}, {"eth_call", json::array{}}};
  auto answers = run(pool->call_batch(calls));
  ASSERT_TRUE(answers.ok());
  ASSERT_TRUE((*answers)[0].ok()) << (*answers)[0].error().message();
  ASSERT_TRUE((*answers)[1].ok());
  EXPECT_EQ((*answers)[1]->as_string(), "0x01");
  auto swaps = run(pool->get_swaps(swaps_of(40, 60)));
  ASSERT_TRUE(swaps.ok()) << swaps.error().message();
  EXPECT_EQ(swaps->rows.size(), 1u);
}

}  // namespace
