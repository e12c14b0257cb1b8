/*
 * Keeps a pool of JSON-RPC endpoints that agree on one chain and spreads requests over them with
 * retries. connect probes every URL for chain ID and head and keeps only the chosen chain's
 * endpoints; over builds a pool from ready transports. Every request goes through post, which
 * takes a pacer slot and updates the endpoint's counters, and each attempt uses the next endpoint
 * of a rotation sorted by pacer load. send_slice and get_swaps treat an answer as final when it is
 * a value, a null or empty answer a second endpoint confirms, or a refusal from every endpoint;
 * passing errors move to the next endpoint.
 */
#include "endpoints/endpoint_pool.hpp"

#include <algorithm>
#include <numeric>

#include "endpoints/chain_agreement.hpp"
#include "logging.hpp"
#include "rpc/endpoint_url.hpp"
#include "rpc/http_transport.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_json.hpp"
#include "runtime/fan_out.hpp"

namespace quorvane::endpoints {
namespace {

namespace json = boost::json;

// Whether an error says nothing about the request itself (a load sign, an answer
// that went missing or did not read): worth sending again, anywhere.
bool passing(const ErrorReport& error) {
  // Checked first, so an overload sign counts as passing whatever its cause.
  if (classify_overload(error).overloaded) return true;
  const auto& origin = error.origin();
  // An error with no origin is retried rather than taken as the endpoint's own refusal.
  if (!origin) return true;
  switch (origin->cause) {
    case ErrorCause::Timeout:
    case ErrorCause::Transport:
    case ErrorCause::Decode:
    case ErrorCause::Unavailable:
      return true;
    case ErrorCause::HttpStatus:
      // 408, 429 and any 5xx pass; other statuses, such as 400 or 403, count as the endpoint's own
      // answer.
      return origin->code == 408 || origin->code == 429 || origin->code >= 500;
    default:
      return false;
  }
}

// Users must be able to tell which endpoint failed; the transport's own messages
// already say, an endpoint's JSON-RPC error does not. Every failure of an
// endpoint passes here before anyone sees it.
ErrorReport named(const ErrorReport& raw, const Endpoint& endpoint) {
  endpoint.counters().note_error(raw);
  // Scrubbed before the check, so no message leaves with the URL's secret part; the URL is
  // appended only when the message does not already contain it.
  auto error = endpoint.without_secrets(raw);
  if (error.message().find(endpoint.url()) != std::string::npos) return error;
  return error.wrap(error.message() + " (from " + endpoint.url() + ")");
}

// Which endpoints of a request's rotation answered it with an error of their own
// (a refusal, a revert) or with "nothing there": the request is final once every
// endpoint has said the same.
class Answered {
 public:
  explicit Answered(std::size_t endpoints) : endpoints_(endpoints) {}
  void add(std::size_t slot) {
    // Slots from 64 up are not recorded, and by_all caps its target at 64 to match: with 70
    // endpoints, 64 distinct refusals settle a call.
    if (slot < 64) mask_ |= std::uint64_t{1} << slot;
  }
  // Counts distinct slots; adding the same slot twice changes nothing.
  std::size_t count() const { return static_cast<std::size_t>(__builtin_popcountll(mask_)); }
  bool by_all() const { return count() >= std::min<std::size_t>(endpoints_, 64); }
  // The slot's own bit is masked out, so one endpoint repeating "nothing" never confirms itself.
  bool by_other_than(std::size_t slot) const { return (mask_ & ~(slot < 64 ? std::uint64_t{1} << slot : 0)) != 0; }

 private:
  std::size_t endpoints_;
  std::uint64_t mask_ = 0;
};

// Per call of a batch: what its endpoints said so far.
struct CallState {
  explicit CallState(std::size_t endpoints) : refused(endpoints), nothing(endpoints) {}
  // Set once the call's result is final; until then last_error is what the call returns if
  // attempts run out.
  std::optional<Result<json::value>> settled;
  std::optional<ErrorReport> last_error;
  Answered refused;  // error answers
  Answered nothing;  // null answers
};

}  // namespace

void EndpointCounters::note_error(const ErrorReport& error) {
  const auto& origin = error.origin();
  // Causes index the counter array; an error with no origin goes to the extra slot at
  // kErrorCauseCount, and the min clamps any larger index into that slot too.
  const auto slot = origin ? static_cast<std::size_t>(origin->cause) : kErrorCauseCount;
  errors[std::min(slot, kErrorCauseCount)].fetch_add(1, std::memory_order_relaxed);
}

ErrorReport Endpoint::without_secrets(const ErrorReport& error) const {
  // An empty secret_url_ leaves nothing to scrub.
  if (secret_url_.empty()) return error;
  return rpc::scrub_secrets(error, secret_url_);
}

bool Endpoint::refuses(std::string_view method) const {
  std::lock_guard lock(refused_mutex_);
  // The refused list is shared by concurrent requests, hence the mutex on each read and write.
  return std::find(refused_methods_.begin(), refused_methods_.end(), method) != refused_methods_.end();
}

void Endpoint::refuse(std::string_view method) {
  std::lock_guard lock(refused_mutex_);
  // A method is listed once however many calls learn it lacks.
  if (std::find(refused_methods_.begin(), refused_methods_.end(), method) == refused_methods_.end()) {
    refused_methods_.emplace_back(method);
  }
}

bool EndpointPool::offers(std::string_view method) const {
  // True while at least one endpoint has not refused the method; an empty pool offers nothing.
  return std::any_of(endpoints_.begin(), endpoints_.end(), [&](const auto& e) { return !e->refuses(method); });
}

void Endpoint::note_head(std::uint64_t block) {
  std::uint64_t current = head_.load(std::memory_order_relaxed);
  // head_ only rises: a lower report leaves it alone, and on a lost race compare_exchange_weak
  // reloads current so the loop checks again.
  while (block > current && !head_.compare_exchange_weak(current, block, std::memory_order_relaxed)) {
  }
}

asio::awaitable<Result<std::shared_ptr<EndpointPool>>> EndpointPool::connect(std::vector<std::string> urls,
                                                                              EndpointOptions options,
                                                                              std::optional<std::uint64_t> chain_id) {
  // Each URL becomes an endpoint, all are probed concurrently for chain ID and head, and only
  // those on the chosen chain are kept.
  if (urls.empty()) co_return ErrorReport("At least one RPC URL must be provided");
  std::vector<std::shared_ptr<Endpoint>> candidates;
  std::optional<ErrorReport> last_error;
  for (auto& url : urls) {
    rpc::HttpOptions http;
    http.request_timeout = options.request_timeout;
    auto transport = rpc::HttpTransport::create(url, http);
    if (!transport.ok()) {
      // The URL may carry an API key: only its masked form leaves.
      last_error = transport.error().wrap("Invalid RPC URL " + rpc::mask_url(url) + ": " +
                                          transport.error().message());
      continue;
    }
    candidates.push_back(std::make_shared<Endpoint>(std::move(transport).value(), options.pacing, url));
  }
  // This first pool, with chain 0, only lends single() to the probes; the result is a new pool
  // over the endpoints kept.
  auto pool = std::shared_ptr<EndpointPool>(new EndpointPool(candidates, options, 0));
  std::vector<asio::awaitable<Result<json::value>>> asks;
  for (auto& endpoint : candidates) {
    // Two asks per candidate, chain ID then head, so candidate i's answers sit at 2i and 2i+1.
    asks.push_back(pool->single(*endpoint, rpc::RpcCall{"eth_chainId", json::array{}}));
    asks.push_back(pool->single(*endpoint, rpc::RpcCall{"eth_blockNumber", json::array{}}));
  }
  auto asking = runtime::join_all(std::move(asks));
  auto answers = co_await std::move(asking);
  std::vector<std::shared_ptr<Endpoint>> answered;
  std::vector<std::string> names;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& answer = answers[2 * i];
    Result<std::uint64_t> id = answer.ok() ? rpc::quantity_from_json(*answer) : Result<std::uint64_t>(answer.error());
    if (!id.ok()) {
      // An endpoint whose chain ID cannot be read is left out; its error is kept for the case
      // where none answers.
      last_error = named(id.error(), *candidates[i]);
      continue;
    }
    auto& head = answers[2 * i + 1];
    // A failed head probe does not drop the endpoint; its head is simply not noted.
    if (head.ok()) {
      if (auto number = rpc::quantity_from_json(*head); number.ok()) candidates[i]->note_head(*number);
    }
    answered.push_back(candidates[i]);
    names.push_back(candidates[i]->url());
    ids.push_back(*id);
  }
  if (answered.empty()) {
    co_return (last_error ? last_error->wrap("No RPC endpoint answered: " + last_error->message())
                          : ErrorReport("No RPC endpoint answered"));
  }
  std::uint64_t chosen = 0;
  // A chain ID from the caller replaces the vote; endpoints reporting another one are left out.
  if (chain_id) {
    chosen = *chain_id;
  } else {
    auto majority = majority_chain(names, ids);
    if (!majority.ok()) co_return std::move(majority).error();
    chosen = *majority;
  }
  std::vector<std::shared_ptr<Endpoint>> kept;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    if (ids[i] == chosen) {
      kept.push_back(answered[i]);
    } else {
      // Endpoints on another chain are dropped with a warning rather than failing the whole
      // connect.
      log::stream().warn("{}", leaving_out(names[i], ids[i], chosen));
    }
  }
  if (kept.empty()) {
    std::string list;
    // Only an explicit chain_id can reach this, since a majority chain is always one that some
    // endpoint reported.
    for (std::size_t i = 0; i < answered.size(); ++i) list += (i ? ", " : "") + names[i] + " says " + std::to_string(ids[i]);
    co_return ErrorReport("No RPC endpoint serves chain " + std::to_string(chosen) + ": " + list);
  }
  co_return std::shared_ptr<EndpointPool>(new EndpointPool(std::move(kept), options, chosen));
}

std::shared_ptr<EndpointPool> EndpointPool::over(std::vector<rpc::TransportPtr> transports, EndpointOptions options,
                                                 std::uint64_t chain_id) {
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  // No probing here: the endpoints are not asked their chain, and chain_id is taken as given.
  for (auto& t : transports) endpoints.push_back(std::make_shared<Endpoint>(std::move(t), options.pacing));
  return std::shared_ptr<EndpointPool>(new EndpointPool(std::move(endpoints), options, chain_id));
}

std::vector<std::shared_ptr<Endpoint>> EndpointPool::by_load() const {
  std::vector<std::size_t> order(endpoints_.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> loads;
  loads.reserve(endpoints_.size());
  for (const auto& e : endpoints_) loads.push_back(e->pacer()->load());
  // stable_sort keeps configured order among equal loads, so an idle pool tries endpoints in the
  // order given.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return loads[a] < loads[b]; });
  std::vector<std::shared_ptr<Endpoint>> out;
  out.reserve(order.size());
  for (auto i : order) out.push_back(endpoints_[i]);
  return out;
}

asio::awaitable<Result<std::string>> EndpointPool::post(Endpoint& endpoint, std::string body, std::uint64_t calls) {
  // The pacer slot is held through the post and then passed to Pacer::finish with the error, if
  // any, and the slow_answer setting.
  auto waiting = endpoint.pacer()->acquire();
  auto slot = co_await std::move(waiting);
  endpoint.counters().http_requests.fetch_add(1, std::memory_order_relaxed);
  endpoint.counters().calls.fetch_add(calls, std::memory_order_relaxed);
  const auto sent = std::chrono::steady_clock::now();
  auto posting = endpoint.transport()->post(std::move(body));
  auto answer = co_await std::move(posting);
  // Latency runs from the send, so time spent waiting for the pacer is not counted.
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent);
  endpoint.counters().latency_ns.fetch_add(static_cast<std::uint64_t>(took.count()), std::memory_order_relaxed);
  endpoint.counters().answered.fetch_add(1, std::memory_order_relaxed);
  if (answer.ok()) {
    Pacer::finish(slot, nullptr, options_.pacing.slow_answer);
  } else {
    // Transport-level overloads are counted here; the callers' settle paths count overloads found
    // in decoded answers.
    if (classify_overload(answer.error()).overloaded) endpoint.counters().overloads.fetch_add(1, std::memory_order_relaxed);
    Pacer::finish(slot, &answer.error(), options_.pacing.slow_answer);
  }
  co_return answer;
}

asio::awaitable<Result<json::value>> EndpointPool::single(Endpoint& endpoint, rpc::RpcCall call) {
  // The reserved id lets parse_response match the answer to this request.
  const auto id = endpoint.next_ids(1);
  auto posting = post(endpoint, rpc::encode_request(id, call.method, call.params), 1);
  auto answer = co_await std::move(posting);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return rpc::parse_response(*answer, id);
}

asio::awaitable<Result<std::vector<Result<json::value>>>> EndpointPool::send_slice(std::vector<rpc::RpcCall> calls) {
  // Attempt by attempt, the still-pending calls go to one endpoint of the load-sorted rotation, as
  // a batch array or as concurrent single calls; each call settles on its own, and the results
  // come back in the calls' order.
  const auto order = by_load();
  const std::size_t n = order.size();
  // Each call gets its own copy of the per-call state, sized to the rotation.
  std::vector<CallState> states(calls.size(), CallState(n));
  std::vector<std::size_t> pending(calls.size());
  std::iota(pending.begin(), pending.end(), 0);

  // One call's answer from the endpoint at `slot` of the rotation.
  auto settle = [&](std::size_t k, Result<json::value> result, Endpoint& endpoint, std::size_t slot,
                    std::vector<std::size_t>& again) {
    auto& state = states[k];
    if (result.ok()) {
      // "Nothing there" from one endpoint may be a node that lags or lies.
      if (result->is_null() && n > 1 && !state.nothing.by_other_than(slot)) {
        state.nothing.add(slot);
        state.last_error = unconfirmed_nothing(endpoint.url());
        again.push_back(k);
        return;
      }
      state.settled.emplace(std::move(result));
      return;
    }
    const auto sign = classify_overload(result.error());
    if (sign.overloaded) {
      // The pacer is told of the overload so this endpoint slows down, honoring any retry-after.
      endpoint.pacer()->overloaded(sign.retry_after);
      endpoint.counters().overloads.fetch_add(1, std::memory_order_relaxed);
    }
    state.last_error = named(result.error(), endpoint);
    // Learned once per endpoint; later attempts count its calls of that method as refused without
    // sending them.
    if (lacks_method(result.error()) && !endpoint.refuses(calls[k].method)) {
      log::stream().info("[Bulk] {} does not answer {}: not asked again", endpoint.url(), calls[k].method);
      endpoint.refuse(calls[k].method);
    }
    // Passing errors never count toward refusal, so a call that only times out keeps retrying
    // until max_attempts runs out.
    if (!passing(result.error())) {
      // The endpoint's own answer: final once every endpoint has given one.
      state.refused.add(slot);
      if (state.refused.by_all()) {
        state.settled.emplace(*state.last_error);
        return;
      }
    }
    again.push_back(k);
  };

  for (int attempt = 0; attempt < options_.max_attempts && !pending.empty(); ++attempt) {
    // Attempt k goes to slot k mod n: with 3 endpoints and 5 attempts, the order is 0, 1, 2, 0, 1.
    const std::size_t slot = static_cast<std::size_t>(attempt) % n;
    auto& endpoint = *order[slot];
    if (attempt > 0) endpoint.counters().retries.fetch_add(1, std::memory_order_relaxed);
    std::vector<std::size_t> again;
    // Calls of a method this endpoint said it lacks count as its refusal, unsent.
    std::erase_if(pending, [&](std::size_t k) {
      if (!endpoint.refuses(calls[k].method)) return false;
      auto& state = states[k];
      // A real error already recorded is kept in preference to this made-up one.
      if (!state.last_error) {
        state.last_error = ErrorReport(ErrorCause::JsonRpc, endpoint.url() + " does not answer " + calls[k].method, -32601,
                                       "method not found");
      }
      state.refused.add(slot);
      if (state.refused.by_all()) {
        state.settled.emplace(*state.last_error);
        return true;
      }
      again.push_back(k);
      return true;
    });
    // When every pending call was refused unsent, the attempt still counts and the rotation moves
    // on.
    if (pending.empty()) {
      pending = std::move(again);
      continue;
    }
    // A batch array goes only to an endpoint that takes them, and only for two or more calls;
    // otherwise each call is sent alone, concurrently.
    if (endpoint.takes_batches() && pending.size() > 1) {
      std::vector<const rpc::Keep*> keeps;
      keeps.reserve(pending.size());
      for (auto k : pending) keeps.push_back(calls[k].keep);
      const auto first_id = endpoint.next_ids(pending.size());
      // Ids run consecutively from first_id in pending order, which decode_batch relies on to put
      // each answer back at its call's index.
      std::string body = rpc::encode_batch(calls, pending, first_id);
      auto posting = post(endpoint, std::move(body), pending.size());
      auto answer = co_await std::move(posting);
      Result<std::vector<Result<json::value>>> decoded{ErrorReport()};
      if (answer.ok()) {
        decoded = rpc::decode_batch(*answer, keeps, first_id);
      } else {
        decoded = std::move(answer).error();
      }
      // On a whole-batch failure, continue leaves pending unchanged, so every call goes to the
      // next endpoint.
      if (!decoded.ok()) {
        if (rpc::refuses_batches(decoded.error())) {
          log::stream().info("[Bulk] {} does not take batch arrays ({}): single calls from now on", endpoint.url(),
                             endpoint.without_secrets(decoded.error()).message());
          endpoint.refuse_batches();
          // With attempt decremented, the loop's increment lands on the same slot, so this
          // endpoint takes the retry as single calls.
          --attempt;  // learning this costs no attempt
        }
        for (auto k : pending) states[k].last_error = named(decoded.error(), endpoint);
        continue;
      }
      for (std::size_t i = 0; i < pending.size(); ++i) settle(pending[i], std::move((*decoded)[i]), endpoint, slot, again);
    } else {
      std::vector<asio::awaitable<Result<json::value>>> asks;
      for (auto k : pending) asks.push_back(single(endpoint, calls[k]));
      auto asking = runtime::join_all(std::move(asks));
      auto answers = co_await std::move(asking);
      for (std::size_t i = 0; i < pending.size(); ++i) settle(pending[i], std::move(answers[i]), endpoint, slot, again);
    }
    pending = std::move(again);
  }
  std::vector<Result<json::value>> out;
  out.reserve(calls.size());
  for (auto& state : states) {
    if (state.settled) {
      out.push_back(std::move(*state.settled));
    } else {
      // A call never settled returns its last error; one with none recorded, as when max_attempts
      // is 0, gets a generic unavailable error.
      out.emplace_back(state.last_error ? *state.last_error : ErrorReport(ErrorCause::Unavailable, "no endpoint answered"));
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Result<json::value>>>> EndpointPool::call_batch(std::vector<rpc::RpcCall> calls) {
  // Calls are cut into slices of max_batch_calls, at least 1, which are sent concurrently and
  // joined back in order: 250 calls at 100 per slice make slices of 100, 100 and 50.
  const std::size_t per = std::max<std::size_t>(options_.max_batch_calls, 1);
  if (calls.size() <= per) {
    auto sending = send_slice(std::move(calls));
    co_return co_await std::move(sending);
  }
  std::vector<asio::awaitable<Result<std::vector<Result<json::value>>>>> slices;
  for (std::size_t first = 0; first < calls.size(); first += per) {
    const auto last = std::min(calls.size(), first + per);
    slices.push_back(send_slice(std::vector<rpc::RpcCall>(std::make_move_iterator(calls.begin() + static_cast<std::ptrdiff_t>(first)),
                                                          std::make_move_iterator(calls.begin() + static_cast<std::ptrdiff_t>(last)))));
  }
  auto sending = runtime::join_all(std::move(slices));
  auto answers = co_await std::move(sending);
  std::vector<Result<json::value>> out;
  out.reserve(calls.size());
  for (auto& a : answers) {
    // A slice failing as a whole fails the entire call_batch, and the other slices' answers are
    // dropped.
    if (!a.ok()) co_return std::move(a).error();
    for (auto& r : *a) out.push_back(std::move(r));
  }
  co_return out;
}

asio::awaitable<Result<json::value>> EndpointPool::call(rpc::RpcCall one) {
  std::vector<rpc::RpcCall> calls;
  calls.push_back(std::move(one));
  auto sending = send_slice(std::move(calls));
  auto answers = co_await std::move(sending);
  if (!answers.ok()) co_return std::move(answers).error();
  // send_slice gives one result per call, so the front is this call's.
  co_return std::move(answers->front());
}

asio::awaitable<Result<rpc::SwapAnswer>> EndpointPool::swaps_on(Endpoint& endpoint, const rpc::LogQuery& query) {
  // A range past what the endpoint has seen would come back short or empty.
  if (query.to_block > endpoint.head()) {
    // The head is refreshed only when the known one falls short of the range's end; if it is still
    // short, the request is not sent.
    auto asking = single(endpoint, rpc::RpcCall{"eth_blockNumber", json::array{}});
    auto head = co_await std::move(asking);
    if (!head.ok()) co_return std::move(head).error();
    auto number = rpc::quantity_from_json(*head);
    if (!number.ok()) co_return std::move(number).error();
    endpoint.note_head(*number);
    if (query.to_block > endpoint.head()) co_return head_below(endpoint.head(), query.to_block);
  }
  const auto id = endpoint.next_ids(1);
  auto posting = post(endpoint, rpc::encode_request(id, "eth_getLogs", query.params()), 1);
  auto answer = co_await std::move(posting);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return rpc::read_swap_answer(*answer, id, &query);
}

asio::awaitable<Result<rpc::SwapAnswer>> EndpointPool::get_swaps(rpc::LogQuery query) {
  // The same rotation as send_slice for one log query: a non-empty answer, or any answer from a
  // lone endpoint, is final, while an empty one needs a second endpoint's empty answer.
  const auto order = by_load();
  const std::size_t n = order.size();
  Answered refused(n);
  std::optional<ErrorReport> last_error;
  std::optional<std::size_t> empty_from;  // the rotation slot of an unconfirmed empty answer
  std::optional<rpc::SwapAnswer> empty;
  for (int attempt = 0; attempt < options_.max_attempts; ++attempt) {
    const std::size_t slot = static_cast<std::size_t>(attempt) % n;
    auto& endpoint = *order[slot];
    if (attempt > 0) endpoint.counters().retries.fetch_add(1, std::memory_order_relaxed);
    auto asking = swaps_on(endpoint, query);
    auto logs = co_await std::move(asking);
    if (logs.ok()) {
      if (logs->logs != 0 || n == 1) co_return logs;
      if (empty_from && *empty_from != slot) co_return logs;  // two endpoints agree there is nothing
      // A repeated empty answer from the slot that gave the first does not confirm it; the loop
      // moves on to the next endpoint.
      if (!empty_from) {
        empty_from = slot;
        empty = std::move(logs).value();
      }
      last_error = unconfirmed_nothing(endpoint.url());
      continue;
    }
    const auto sign = classify_overload(logs.error());
    if (sign.overloaded) {
      endpoint.pacer()->overloaded(sign.retry_after);
      endpoint.counters().overloads.fetch_add(1, std::memory_order_relaxed);
    }
    last_error = named(logs.error(), endpoint);
    if (!passing(logs.error())) {
      // The endpoint's refusal: another may take the request; when every one
      // refuses, the caller reads the refusal (a range limit, for one).
      refused.add(slot);
      if (refused.by_all()) co_return *last_error;
    }
  }
  // With the attempts used up, the caller gets the last error, which is the unconfirmed-nothing
  // error when empty answers came last.
  co_return *last_error;
}

// Asks every endpoint concurrently, notes each head and returns the highest; fails only when none
// answers.
asio::awaitable<Result<std::uint64_t>> EndpointPool::head() {
  std::vector<asio::awaitable<Result<json::value>>> asks;
  for (auto& e : endpoints_) asks.push_back(single(*e, rpc::RpcCall{"eth_blockNumber", json::array{}}));
  auto asking = runtime::join_all(std::move(asks));
  auto answers = co_await std::move(asking);
  std::optional<std::uint64_t> highest;
  std::optional<ErrorReport> last_error;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    Result<std::uint64_t> number =
        answers[i].ok() ? rpc::quantity_from_json(*answers[i]) : Result<std::uint64_t>(answers[i].error());
    if (!number.ok()) {
      last_error = named(number.error(), *endpoints_[i]);
      continue;
    }
    endpoints_[i]->note_head(*number);
    // value_or(0) seeds the maximum with the first answer.
    highest = std::max(highest.value_or(0), *number);
  }
  if (!highest) co_return last_error ? *last_error : ErrorReport(ErrorCause::Unavailable, "no endpoint answered");
  co_return *highest;
}

std::uint64_t EndpointPool::http_requests() const {
  std::uint64_t n = 0;
  for (const auto& e : endpoints_) n += e->counters().http_requests.load(std::memory_order_relaxed);
  return n;
}

double EndpointPool::capacity() const {
  double c = 0;
  // The pool's capacity is the sum of every endpoint's pacer limit.
  for (const auto& e : endpoints_) c += e->pacer()->limit();
  return c;
}

}  // namespace quorvane::endpoints
