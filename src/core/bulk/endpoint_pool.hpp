#pragma once
// The endpoints of a bulk run: each with its own connection pool and pacing. Work
// is shared among those that agree on the chain: every request goes to the
// endpoint with the most room, and a failed one is tried again, elsewhere if
// there is an elsewhere.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bulk/batch_codec.hpp"
#include "bulk/pacing.hpp"
#include "bulk/swap_answer.hpp"
#include "chain/types.hpp"
#include "error.hpp"
#include "rpc/transport.hpp"

namespace quorvane::bulk {

struct EndpointOptions {
  PacingOptions pacing;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  std::size_t max_batch_calls = 200;  // calls per JSON-RPC batch array
  int max_attempts = 6;               // per request, across endpoints
};

struct EndpointCounters {
  std::atomic<std::uint64_t> http_requests{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> retries{0};
  std::atomic<std::uint64_t> overloads{0};
};

class Endpoint {
 public:
  Endpoint(rpc::TransportPtr transport, PacingOptions pacing)
      : transport_(std::move(transport)), pacer_(Pacer::create(pacing)) {}
  const rpc::TransportPtr& transport() const { return transport_; }
  const std::shared_ptr<Pacer>& pacer() const { return pacer_; }
  const std::string& url() const { return transport_->url(); }
  bool takes_batches() const { return batches_.load(std::memory_order_relaxed); }
  void refuse_batches() { batches_.store(false, std::memory_order_relaxed); }
  std::uint64_t next_ids(std::uint64_t n) { return next_id_.fetch_add(n, std::memory_order_relaxed); }
  EndpointCounters& counters() { return counters_; }

 private:
  rpc::TransportPtr transport_;
  std::shared_ptr<Pacer> pacer_;
  std::atomic<bool> batches_{true};
  std::atomic<std::uint64_t> next_id_{1};
  EndpointCounters counters_;
};

class EndpointPool {
 public:
  // Opens every URL and asks each for its chain id; keeps those that answer with
  // the chain id of the first that answered. Fails when none answers.
  static asio::awaitable<Result<std::shared_ptr<EndpointPool>>> connect(std::vector<std::string> urls,
                                                                         EndpointOptions options);
  // Over given transports (tests use in-process ones); no chain id check.
  static std::shared_ptr<EndpointPool> over(std::vector<rpc::TransportPtr> transports, EndpointOptions options,
                                           std::uint64_t chain_id);

  // One result per call, in order, sent as batch arrays (or one by one to an
  // endpoint that refuses arrays). Fails as a whole only when no endpoint
  // answered at all; a call the endpoint answered with an error carries it.
  asio::awaitable<Result<std::vector<Result<boost::json::value>>>> call_batch(std::vector<RpcCall> calls);
  // eth_getLogs with these params, its swap rows read straight from the answer
  // text. A JSON-RPC refusal (a range limit, for one) comes back as the error,
  // not retried.
  asio::awaitable<Result<SwapAnswer>> get_swaps(boost::json::array params);
  // One call's result.
  asio::awaitable<Result<boost::json::value>> call(RpcCall call);

  std::uint64_t chain_id() const { return chain_id_; }
  const std::vector<std::shared_ptr<Endpoint>>& endpoints() const { return endpoints_; }
  std::uint64_t http_requests() const;
  // The sum of the endpoints' current limits: how much work may be in flight.
  double capacity() const;

 private:
  EndpointPool(std::vector<std::shared_ptr<Endpoint>> endpoints, EndpointOptions options, std::uint64_t chain_id)
      : endpoints_(std::move(endpoints)), options_(options), chain_id_(chain_id) {}
  std::shared_ptr<Endpoint> pick(std::size_t attempt) const;
  asio::awaitable<Result<std::string>> post(Endpoint& endpoint, std::string body, std::uint64_t calls);
  asio::awaitable<Result<std::vector<Result<boost::json::value>>>> send_slice(std::vector<RpcCall> calls);

  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  EndpointOptions options_;
  std::uint64_t chain_id_ = 0;
};

}  // namespace quorvane::bulk
