/*
 * Shares JSON-RPC work among endpoints that agree on one chain id. connect probes every URL with
 * eth_chainId through a throwaway pool and keeps the endpoints whose answer matches the first
 * parsed id. send_slice runs each attempt on the endpoint pick chooses by pacer load, either as
 * one batch array or as concurrent single requests, and carries only passing failures into the
 * next attempt. post is the one path to a transport: it holds a pacer slot, counts the request and
 * reports the outcome back to the pacer. call_batch cuts large work into slices run side by side,
 * call wraps a single call, and get_swaps retries eth_getLogs in its own loop.
 */
#include "bulk/endpoint_pool.hpp"

#include <algorithm>
#include <numeric>

#include "logging.hpp"
#include "rpc/http_transport.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_json.hpp"
#include "runtime/fan_out.hpp"

namespace quorvane::bulk {
namespace {

namespace json = boost::json;

// Whether a call's error is worth sending again: load signs and answers that went
// missing; a JSON-RPC error or a revert is the answer.
bool retry_call(const ErrorReport& error) {
  // An overload sign wins before the cause is looked at, and an error with no origin counts as
  // passing. For HttpStatus, 408, 429 and any code of 500 or more are retried, so a 400 or 404 is
  // final.
  if (classify_overload(error).overloaded) return true;
  const auto& origin = error.origin();
  if (!origin) return true;
  switch (origin->cause) {
    case ErrorCause::Timeout:
    case ErrorCause::Transport:
    case ErrorCause::Decode:
    case ErrorCause::Unavailable:
      return true;
    case ErrorCause::HttpStatus:
      return origin->code == 408 || origin->code == 429 || origin->code >= 500;
    default:
      return false;
  }
}

// Users must be able to tell which endpoint failed; the transport's own messages
// already say, an endpoint's JSON-RPC error does not.
ErrorReport named(const ErrorReport& error, const Endpoint& endpoint) {
  // The check is by substring, so a message that already holds the URL comes back unchanged and
  // repeated attempts do not stack the suffix.
  if (error.message().find(endpoint.url()) != std::string::npos) return error;
  return error.wrap(error.message() + " (from " + endpoint.url() + ")");
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<EndpointPool>>> EndpointPool::connect(std::vector<std::string> urls,
                                                                              EndpointOptions options) {
  // A list of only bad URLs gets past this check, probes no candidates and ends in the
  // kept.empty() error, which carries the last URL error.
  if (urls.empty()) co_return ErrorReport("At least one RPC URL must be provided");
  std::vector<std::shared_ptr<Endpoint>> candidates;
  std::optional<ErrorReport> last_error;
  for (auto& url : urls) {
    rpc::HttpOptions http;
    http.request_timeout = options.request_timeout;
    auto transport = rpc::HttpTransport::create(url, http);
    if (!transport.ok()) {
      last_error = transport.error().wrap("Invalid RPC URL " + url + ": " + transport.error().message());
      continue;
    }
    candidates.push_back(std::make_shared<Endpoint>(std::move(transport).value(), options.pacing));
  }
  // This pool has chain id 0 and serves only so that post can pace and count the probes; the pool
  // returned is a new one over the kept endpoints.
  auto pool = std::shared_ptr<EndpointPool>(new EndpointPool(candidates, options, 0));
  std::vector<asio::awaitable<Result<std::string>>> asks;
  for (auto& endpoint : candidates) {
    // Each endpoint numbers its own requests, so each probe takes that endpoint's next id.
    const auto id = endpoint->next_ids(1);
    asks.push_back(pool->post(*endpoint, rpc::encode_request(id, "eth_chainId", json::array{}), 1));
  }
  // The probes run concurrently, and the answers line up with candidates by index.
  auto asking = runtime::join_all(std::move(asks));
  auto answers = co_await std::move(asking);
  std::vector<std::shared_ptr<Endpoint>> kept;
  std::optional<std::uint64_t> chain_id;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& answer = answers[i];
    if (!answer.ok()) {
      last_error = answer.error();
      continue;
    }
    auto value = rpc::parse_response(*answer);
    if (!value.ok()) {
      last_error = value.error();
      continue;
    }
    auto id = rpc::quantity_from_json(*value);
    if (!id.ok()) {
      last_error = id.error();
      continue;
    }
    // The first endpoint in URL order whose answer parses sets the chain id, not the fastest;
    // answers 1, 137, 1 keep the first and third endpoints.
    if (!chain_id) chain_id = *id;
    if (*id != *chain_id) {
      // Another chain's answers would mix into this one's rows.
      log::stream().warn("[Bulk] Endpoint {} serves chain {}, not {}: left out", candidates[i]->url(), *id, *chain_id);
      continue;
    }
    kept.push_back(candidates[i]);
  }
  if (kept.empty()) {
    co_return (last_error ? last_error->wrap("No RPC endpoint answered: " + last_error->message())
                          : ErrorReport("No RPC endpoint answered"));
  }
  co_return std::shared_ptr<EndpointPool>(new EndpointPool(std::move(kept), options, *chain_id));
}

std::shared_ptr<EndpointPool> EndpointPool::over(std::vector<rpc::TransportPtr> transports, EndpointOptions options,
                                                 std::uint64_t chain_id) {
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  for (auto& t : transports) endpoints.push_back(std::make_shared<Endpoint>(std::move(t), options.pacing));
  return std::shared_ptr<EndpointPool>(new EndpointPool(std::move(endpoints), options, chain_id));
}

// Orders endpoints by current pacer load, least loaded first, and stable_sort keeps URL order
// among equal loads. Loads are read afresh on each call. With loads 0.5, 0.1, 0.5 the order is 1,
// 0, 2, so attempt 4 takes order[1], which is endpoint 0.
std::shared_ptr<Endpoint> EndpointPool::pick(std::size_t attempt) const {
  std::vector<std::size_t> order(endpoints_.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> loads;
  loads.reserve(endpoints_.size());
  for (const auto& e : endpoints_) loads.push_back(e->pacer()->load());
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return loads[a] < loads[b]; });
  // A retry goes to the next endpoint in line, so one failing endpoint does not
  // take every attempt.
  return endpoints_[order[attempt % order.size()]];
}

// Waits for a pacer slot before sending, then counts one HTTP request and `calls` calls whether or
// not the post succeeds. The slot is finished with the error, or with nullptr, so the pacer learns
// from the outcome. Only transport failures are classified here; a JSON-RPC error inside a good
// answer is left to settle.
asio::awaitable<Result<std::string>> EndpointPool::post(Endpoint& endpoint, std::string body, std::uint64_t calls) {
  auto waiting = endpoint.pacer()->acquire();
  auto slot = co_await std::move(waiting);
  endpoint.counters().http_requests.fetch_add(1, std::memory_order_relaxed);
  endpoint.counters().calls.fetch_add(calls, std::memory_order_relaxed);
  auto posting = endpoint.transport()->post(std::move(body));
  auto answer = co_await std::move(posting);
  if (answer.ok()) {
    Pacer::finish(slot, nullptr, options_.pacing.slow_answer);
  } else {
    if (classify_overload(answer.error()).overloaded) endpoint.counters().overloads.fetch_add(1, std::memory_order_relaxed);
    Pacer::finish(slot, &answer.error(), options_.pacing.slow_answer);
  }
  co_return answer;
}

asio::awaitable<Result<std::vector<Result<json::value>>>> EndpointPool::send_slice(std::vector<RpcCall> calls) {
  // results[k] stays empty until call k settles. pending holds the indices of calls still to send
  // and starts with all of them.
  std::vector<std::optional<Result<json::value>>> results(calls.size());
  std::vector<std::size_t> pending(calls.size());
  std::iota(pending.begin(), pending.end(), 0);
  std::optional<ErrorReport> last_error;

  // A call answered with an error: kept when final, sent again when passing.
  auto settle = [&](std::size_t k, Result<json::value> result, Endpoint& endpoint, std::vector<std::size_t>& again) {
    if (!result.ok()) {
      const auto sign = classify_overload(result.error());
      if (sign.overloaded) {
        endpoint.pacer()->overloaded(sign.retry_after);
        endpoint.counters().overloads.fetch_add(1, std::memory_order_relaxed);
      }
      if (retry_call(result.error())) {
        last_error = named(result.error(), endpoint);
        again.push_back(k);
        return;
      }
      result = Result<json::value>(named(result.error(), endpoint));
    }
    results[k].emplace(std::move(result));
  };

  // One round of all pending calls costs one attempt, however many calls it holds; the loop stops
  // early once nothing is pending.
  for (int attempt = 0; attempt < options_.max_attempts && !pending.empty(); ++attempt) {
    auto endpoint = pick(static_cast<std::size_t>(attempt));
    if (attempt > 0) endpoint->counters().retries.fetch_add(1, std::memory_order_relaxed);
    std::vector<std::size_t> again;
    // A single pending call goes as a plain request, even to an endpoint that takes batches.
    if (endpoint->takes_batches() && pending.size() > 1) {
      std::vector<RpcCall> subset;
      subset.reserve(pending.size());
      for (auto k : pending) subset.push_back(calls[k]);
      // A contiguous run of ids is reserved so that decode_batch can match each answer to its
      // subset position from first_id.
      const auto first_id = endpoint->next_ids(subset.size());
      std::string body = encode_batch(subset, first_id);
      auto posting = post(*endpoint, std::move(body), subset.size());
      auto answer = co_await std::move(posting);
      Result<std::vector<Result<json::value>>> decoded{ErrorReport()};
      if (answer.ok()) {
        decoded = decode_batch(*answer, subset.size(), first_id);
      } else {
        decoded = std::move(answer).error();
      }
      // A failed post or an undecodable batch leaves every pending call pending; no call is
      // settled from a partial answer.
      if (!decoded.ok()) {
        if (refuses_batches(decoded.error())) {
          log::stream().info("[Bulk] {} does not take batch arrays ({}): single calls from now on", endpoint->url(),
                             decoded.error().message());
          endpoint->refuse_batches();
          // The next round reuses this attempt number. This endpoint now sends pending calls one
          // by one.
          --attempt;  // learning this costs no attempt
        }
        last_error = named(decoded.error(), *endpoint);
        continue;
      }
      // decode_batch returns results in subset order, which is pending order.
      for (std::size_t i = 0; i < pending.size(); ++i) settle(pending[i], std::move((*decoded)[i]), *endpoint, again);
    } else {
      // Posts one request per pending call, all at once, each with its own id.
      std::vector<asio::awaitable<Result<std::string>>> posts;
      std::vector<std::uint64_t> ids;
      for (auto k : pending) {
        const auto id = endpoint->next_ids(1);
        ids.push_back(id);
        posts.push_back(post(*endpoint, rpc::encode_request(id, calls[k].method, calls[k].params), 1));
      }
      auto posting = runtime::join_all(std::move(posts));
      auto answers = co_await std::move(posting);
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Result<json::value> one = answers[i].ok() ? rpc::parse_response(*answers[i]) : Result<json::value>(answers[i].error());
        settle(pending[i], std::move(one), *endpoint, again);
      }
    }
    pending = std::move(again);
  }
  std::vector<Result<json::value>> out;
  out.reserve(calls.size());
  for (auto& r : results) {
    if (r) {
      out.push_back(std::move(*r));
    } else {
      // A call that never settled gets the last passing error seen, or a generic Unavailable error
      // when none was recorded, for example when max_attempts is 0.
      out.emplace_back(last_error ? *last_error : ErrorReport(ErrorCause::Unavailable, "no endpoint answered"));
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Result<json::value>>>> EndpointPool::call_batch(std::vector<RpcCall> calls) {
  // A max_batch_calls of 0 is read as 1. With 450 calls and per at 200, the slices are 0–199,
  // 200–399 and 400–449; they run concurrently and each gets its own attempts.
  const std::size_t per = std::max<std::size_t>(options_.max_batch_calls, 1);
  if (calls.size() <= per) {
    auto sending = send_slice(std::move(calls));
    co_return co_await std::move(sending);
  }
  std::vector<asio::awaitable<Result<std::vector<Result<json::value>>>>> slices;
  for (std::size_t first = 0; first < calls.size(); first += per) {
    const auto last = std::min(calls.size(), first + per);
    // The calls are moved out, but `calls` keeps its size, which the reserve below uses.
    slices.push_back(send_slice(std::vector<RpcCall>(std::make_move_iterator(calls.begin() + static_cast<std::ptrdiff_t>(first)),
                                                     std::make_move_iterator(calls.begin() + static_cast<std::ptrdiff_t>(last)))));
  }
  auto sending = runtime::join_all(std::move(slices));
  auto answers = co_await std::move(sending);
  std::vector<Result<json::value>> out;
  out.reserve(calls.size());
  for (auto& a : answers) {
    // Slices are joined in order, so output order matches input order. An error for a whole slice
    // ends the batch.
    if (!a.ok()) co_return std::move(a).error();
    for (auto& r : *a) out.push_back(std::move(r));
  }
  co_return out;
}

// Goes through send_slice, so one call gets the same retries and endpoint choice as a batch;
// front() holds a value because send_slice returns one result per call.
asio::awaitable<Result<json::value>> EndpointPool::call(RpcCall one) {
  std::vector<RpcCall> calls;
  calls.push_back(std::move(one));
  auto sending = send_slice(std::move(calls));
  auto answers = co_await std::move(sending);
  if (!answers.ok()) co_return std::move(answers).error();
  co_return std::move(answers->front());
}

// Each attempt picks an endpoint afresh and reads the answer with read_swap_answer instead of
// parsing a JSON value. Transport errors follow retry_call. An answer error that shows overload,
// or a Decode error, is retried. Any other answer error returns at once.
asio::awaitable<Result<SwapAnswer>> EndpointPool::get_swaps(json::array params) {
  std::optional<ErrorReport> last_error;
  for (int attempt = 0; attempt < options_.max_attempts; ++attempt) {
    auto endpoint = pick(static_cast<std::size_t>(attempt));
    if (attempt > 0) endpoint->counters().retries.fetch_add(1, std::memory_order_relaxed);
    const auto id = endpoint->next_ids(1);
    std::string body = rpc::encode_request(id, "eth_getLogs", params);
    auto posting = post(*endpoint, std::move(body), 1);
    auto answer = co_await std::move(posting);
    if (!answer.ok()) {
      if (!retry_call(answer.error())) co_return named(answer.error(), *endpoint);
      last_error = named(answer.error(), *endpoint);
      continue;
    }
    auto logs = read_swap_answer(*answer);
    if (logs.ok()) co_return logs;
    const auto sign = classify_overload(logs.error());
    if (sign.overloaded) {
      endpoint->pacer()->overloaded(sign.retry_after);
      endpoint->counters().overloads.fetch_add(1, std::memory_order_relaxed);
      last_error = named(logs.error(), *endpoint);
      continue;
    }
    if (logs.error().is(ErrorCause::Decode)) {
      last_error = named(logs.error(), *endpoint);
      continue;
    }
    co_return named(logs.error(), *endpoint);  // the endpoint's refusal: the caller reads it
  }
  co_return *last_error;
}

// Relaxed loads, so a total taken mid-run is a snapshot that may lag behind requests in flight.
std::uint64_t EndpointPool::http_requests() const {
  std::uint64_t n = 0;
  for (const auto& e : endpoints_) n += e->counters().http_requests.load(std::memory_order_relaxed);
  return n;
}

// Limits of 8 and 12 give 20.
double EndpointPool::capacity() const {
  double c = 0;
  for (const auto& e : endpoints_) c += e->pacer()->limit();
  return c;
}

}  // namespace quorvane::bulk
