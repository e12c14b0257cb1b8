#pragma once
// Endpoints that share work by load: each with its own connection pool, pacing
// and known head. Every request goes to the endpoint with the most room; every
// answer is checked against its request before anyone sees it, and an answer
// that cannot be believed (a stray log, another request's id, an empty or null
// answer no second endpoint confirms, an error another endpoint may not give) is
// asked of the next endpoint.
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/types.hpp"
#include "endpoints/answer_checks.hpp"
#include "endpoints/pacing.hpp"
#include "error.hpp"
#include "rpc/batch_codec.hpp"
#include "rpc/swap_answer.hpp"
#include "rpc/transport.hpp"

namespace quorvane::endpoints {

struct EndpointOptions {
  PacingOptions pacing;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  std::size_t max_batch_calls = 200;  // calls per JSON-RPC batch array
  int max_attempts = 6;               // per request, across endpoints
};

// An endpoint's counters, shared with whoever reports on a run (they outlive
// the connection).
struct EndpointCounters {
  std::atomic<std::uint64_t> http_requests{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> retries{0};
  std::atomic<std::uint64_t> overloads{0};
  // Failures by cause (ErrorCause's order; the last slot: no cause known).
  std::array<std::atomic<std::uint64_t>, kErrorCauseCount + 1> errors{};
  // Time from sending a request to its answer (or failure).
  std::atomic<std::uint64_t> latency_ns{0};
  std::atomic<std::uint64_t> answered{0};

  void note_error(const ErrorReport& error);
};

class Endpoint {
 public:
  // `secret_url` is the URL as configured, keys and all (empty over a test's
  // transport): only to find them in the endpoint's words, never shown.
  Endpoint(rpc::TransportPtr transport, PacingOptions pacing, std::string secret_url = {})
      : transport_(std::move(transport)), pacer_(Pacer::create(pacing)), secret_url_(std::move(secret_url)) {}
  const rpc::TransportPtr& transport() const { return transport_; }
  const std::shared_ptr<Pacer>& pacer() const { return pacer_; }
  // As configured, credentials and keys masked.
  const std::string& url() const { return transport_->url(); }
  // One of this endpoint's failures as it may be shown: a provider may repeat
  // the key it was given in its error text.
  ErrorReport without_secrets(const ErrorReport& error) const;
  bool takes_batches() const { return batches_.load(std::memory_order_relaxed); }
  void refuse_batches() { batches_.store(false, std::memory_order_relaxed); }
  std::uint64_t next_ids(std::uint64_t n) { return next_id_.fetch_add(n, std::memory_order_relaxed); }
  // Methods the endpoint said it does not have: not asked of it again.
  bool refuses(std::string_view method) const;
  void refuse(std::string_view method);
  EndpointCounters& counters() const { return *counters_; }
  const std::shared_ptr<EndpointCounters>& shared_counters() const { return counters_; }
  // The highest block this endpoint said it has (0: not known).
  std::uint64_t head() const { return head_.load(std::memory_order_relaxed); }
  void note_head(std::uint64_t block);

 private:
  rpc::TransportPtr transport_;
  std::shared_ptr<Pacer> pacer_;
  std::string secret_url_;
  std::atomic<bool> batches_{true};
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> head_{0};
  mutable std::mutex refused_mutex_;  // never held across a wait
  std::vector<std::string> refused_methods_;
  std::shared_ptr<EndpointCounters> counters_ = std::make_shared<EndpointCounters>();
};

class EndpointPool {
 public:
  // Opens every URL and asks each for its chain id and head. Keeps those on
  // `chain_id` when given, else on the chain most of them report (a tie goes to
  // the earliest). Fails when none answers or, among several, no two agree.
  static asio::awaitable<Result<std::shared_ptr<EndpointPool>>> connect(std::vector<std::string> urls,
                                                                         EndpointOptions options,
                                                                         std::optional<std::uint64_t> chain_id = std::nullopt);
  // Over given transports (tests use in-process ones); no chain id check.
  static std::shared_ptr<EndpointPool> over(std::vector<rpc::TransportPtr> transports, EndpointOptions options,
                                           std::uint64_t chain_id);

  // One result per call, in order, sent as batch arrays (or one by one to an
  // endpoint that refuses arrays). Fails as a whole only when no endpoint
  // answered at all; a call every endpoint answered with an error carries it.
  // A null result is taken only when a second endpoint also answers null.
  asio::awaitable<Result<std::vector<Result<boost::json::value>>>> call_batch(std::vector<rpc::RpcCall> calls);
  // One call's result.
  asio::awaitable<Result<boost::json::value>> call(rpc::RpcCall call);
  // eth_getLogs for `query`, its swap rows read straight from the answer text.
  // Refused on an endpoint whose head is below the range; an answer with a log
  // outside the query, or an empty one no second endpoint confirms, is not
  // taken. A JSON-RPC refusal (a range limit, for one) every endpoint gave comes
  // back as the error.
  asio::awaitable<Result<rpc::SwapAnswer>> get_swaps(rpc::LogQuery query);
  // The lowest head of the endpoints (asked afresh): the highest block every
  // endpoint can serve.
  asio::awaitable<Result<std::uint64_t>> head();

  // Whether some endpoint may still answer `method` (none said it lacks it).
  bool offers(std::string_view method) const;

  std::uint64_t chain_id() const { return chain_id_; }
  const std::vector<std::shared_ptr<Endpoint>>& endpoints() const { return endpoints_; }
  std::uint64_t http_requests() const;
  // The sum of the endpoints' current limits: how much work may be in flight.
  double capacity() const;

 private:
  EndpointPool(std::vector<std::shared_ptr<Endpoint>> endpoints, EndpointOptions options, std::uint64_t chain_id)
      : endpoints_(std::move(endpoints)), options_(options), chain_id_(chain_id) {}
  // The endpoints by room, most first: attempt n of a request goes to the n-th
  // (wrapping), so its retries each go elsewhere while there is an elsewhere.
  std::vector<std::shared_ptr<Endpoint>> by_load() const;
  asio::awaitable<Result<std::string>> post(Endpoint& endpoint, std::string body, std::uint64_t calls);
  asio::awaitable<Result<boost::json::value>> single(Endpoint& endpoint, rpc::RpcCall call);
  asio::awaitable<Result<std::vector<Result<boost::json::value>>>> send_slice(std::vector<rpc::RpcCall> calls);
  asio::awaitable<Result<rpc::SwapAnswer>> swaps_on(Endpoint& endpoint, const rpc::LogQuery& query);

  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  EndpointOptions options_;
  std::uint64_t chain_id_ = 0;
};

}  // namespace quorvane::endpoints
