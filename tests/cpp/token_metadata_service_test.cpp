#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "chain/abi.hpp"
#include "chain/address.hpp"
#include "fake_provider.hpp"
#include "endpoints/rpc_orchestrator.hpp"
#include "service/token_metadata_service.hpp"

using namespace quorvane;
using quorvane::test_support::Behaviour;
using quorvane::test_support::FakeProvider;
using service::TokenMetadata;
using service::TokenMetadataService;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

chain::Address token(std::uint8_t fill) {
  chain::Address a{};
  a.fill(fill);
  return a;
}

const chain::Address kBusy = token(0xa1);       // holds the only permit while the others queue
const chain::Address kToken = token(0xb2);      // answers like an ERC-20
const chain::Address kBytes32 = token(0xc3);    // symbol() answers a fixed 32-byte word

chain::Bytes word(std::uint8_t last) {
  chain::Bytes w(32, 0);
  w[31] = last;
  return w;
}

chain::Bytes abi_string(const std::string& text) {
  chain::Bytes out = word(0x20);
  chain::Bytes length = word(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), length.begin(), length.end());
  chain::Bytes body(32, 0);
  std::copy(text.begin(), text.end(), body.begin());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Every contract call takes 150 ms and is counted per token when it answers.
struct Tokens {
  std::shared_ptr<FakeProvider> fake = std::make_shared<FakeProvider>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<chain::Address, int>> calls = std::make_shared<std::map<chain::Address, int>>();
  TokenMetadataService service;

  explicit Tokens(std::uint64_t permits) : service(make(permits)) {}

  int calls_of(const chain::Address& a) const {
    std::lock_guard lock(*mutex);
    return (*calls)[a];
  }

 private:
  TokenMetadataService make(std::uint64_t permits) {
    fake->set("eth_call", Behaviour{150ms});
    fake->on_call = [mutex = mutex, calls = calls](chain::Address to, const chain::Bytes& data,
                                                   std::optional<std::uint64_t>) -> Result<chain::Bytes> {
      {
        std::lock_guard lock(*mutex);
        ++(*calls)[to];
      }
      if (data == chain::selector_call(0x06fdde03)) return abi_string("Token");
      if (data == chain::selector_call(0x95d89b41)) return to == kBytes32 ? word(0x41) : abi_string("TKN");
      return word(6);
    };
    rpc::EndpointSettings config;
    config.rpc_urls = {"fake://one"};
    auto managed = std::make_shared<rpc::ManagedProvider>("fake://one", std::make_shared<rpc::CircuitBreaker>(5, 30s, 3), fake);
    return TokenMetadataService::create(rpc::RpcOrchestrator::from_providers(config, {managed}), 100, permits);
  }
};

std::future<Result<TokenMetadata>> request(const TokenMetadataService& service, chain::Address address) {
  return asio::co_spawn(runtime::get().strand(), service.get_token_metadata(address), asio::use_future);
}

template <typename Pred>
void eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(pred());
}

// Requests for a token that arrive while every permit is taken wait for the
// first one's fetch instead of each fetching in turn, whether it succeeds or fails
// (failures are not cached, so only sharing keeps them to one fetch).
TEST(TokenMetadataService, ConcurrentFirstRequestsFetchOnce) {
  for (const auto& address : {kToken, kBytes32}) {
    SCOPED_TRACE(chain::to_checksum(address));
    Tokens tokens(1);
    auto busy = request(tokens.service, kBusy);
    eventually([&] { return tokens.fake->calls("eth_call") >= 3; });  // counted as they start
    std::vector<std::future<Result<TokenMetadata>>> waiting;
    for (int i = 0; i < 20; ++i) waiting.push_back(request(tokens.service, address));
    ASSERT_TRUE(busy.get().ok());
    std::vector<Result<TokenMetadata>> results;
    for (auto& f : waiting) results.push_back(f.get());
    EXPECT_EQ(tokens.calls_of(address), 3) << "one fetch: name, symbol and decimals once each";
    int failed = 0;
    for (const auto& r : results) {
      if (address == kToken) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->symbol, "TKN");
        EXPECT_EQ(r->decimals, 6);
        continue;
      }
      ASSERT_FALSE(r.ok());
      const auto& message = r.error().message();
      const std::string own = "Failed to decode symbol for token " + chain::to_checksum(address);
      if (message == own) {
        ++failed;
      } else {
        EXPECT_EQ(message, "Shared request failed: Token metadata error: " + own);
      }
    }
    if (address == kBytes32) EXPECT_EQ(failed, 1) << "one request fetched, the others shared its failure";
    // Nothing stays registered: a failed token is fetched again by the next request.
    if (address == kBytes32) {
      EXPECT_FALSE(request(tokens.service, address).get().ok());
      EXPECT_EQ(tokens.calls_of(address), 6);
    }
  }
}

// A request given up while it waits for a permit takes its registration with it;
// the requests that waited on it settle on one new fetch among themselves.
TEST(TokenMetadataService, AGivenUpRequestLeavesOneFetchToItsWaiters) {
  Tokens tokens(1);
  auto busy = request(tokens.service, kBusy);
  eventually([&] { return tokens.fake->calls("eth_call") >= 3; });  // counted as they start
  auto strand = runtime::get().strand();
  asio::cancellation_signal cancel;
  auto first = asio::co_spawn(strand, tokens.service.get_token_metadata(kToken),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  std::vector<std::future<Result<TokenMetadata>>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(request(tokens.service, kToken));
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_ANY_THROW(first.get()) << "the given-up request ends with its cancellation";
  ASSERT_TRUE(busy.get().ok());
  for (auto& f : waiting) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->symbol, "TKN");
  }
  EXPECT_EQ(tokens.calls_of(kToken), 3);
}

}  // namespace
