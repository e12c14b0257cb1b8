/*
 * Serves token name, symbol and decimals through three layers: a bounded cache, an in-flight map
 * in which concurrent requests for one address share a single fetch through a watch channel, and a
 * semaphore capping how many fetches run at once. get_token_metadata drives all three and calls
 * fetch_single_token_metadata only when it is the registered fetcher. The result is cached on
 * success and sent to every subscriber either way. Everything lives in one Shared object held by
 * shared pointer, so copies of the service share cache, map and permits.
 */
#include "token_metadata_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fmt/format.h>

#include "chain/abi.hpp"
#include "chain/address.hpp"
#include "endpoints/rpc_client.hpp"
#include "facts/token_reading.hpp"
#include "logging.hpp"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;
using Outcome = TokenMetadataService::Outcome;

// Substitutes used only in log lines; the returned metadata keeps these fields as fetched.
std::string symbol_text(const TokenMetadata& m) { return m.symbol.value_or("???"); }
unsigned decimals_of(const TokenMetadata& m) { return m.decimals.value_or(18); }

// How often a request waits on other requests' fetches that end without a
// value before it fetches on its own.
constexpr int kMaxSharedRounds = 3;

// Percentage of permits in use; a zero maximum gives 0.0 instead of dividing by zero, e.g. 3 of 4
// in use gives 75.0.
double utilization(std::uint64_t in_use, std::uint64_t max) {
  return max == 0 ? 0.0 : static_cast<double>(in_use) / static_cast<double>(max) * 100.0;
}

}  // namespace

// Runs when the registering request finishes or its coroutine is destroyed. It takes the map's
// mutex because other requests look up and insert concurrently, and same_channel compares the
// channel itself, not the value it holds.
TokenMetadataService::InFlightEntry::~InFlightEntry() {
  std::lock_guard lock(shared_->in_flight_mutex);
  // Only our own entry: a later request may have replaced it meanwhile.
  if (auto it = shared_->in_flight.find(address_); it != shared_->in_flight.end() && it->second.same_channel(receiver_)) {
    shared_->in_flight.erase(it);
  }
}

TokenMetadataService TokenMetadataService::create(rpc::RpcOrchestrator orchestrator, std::uint64_t cache_size,
                                                  std::uint64_t max_concurrent_requests) {
  // Zero permits would make every fetch wait forever.
  const std::uint64_t permits = std::max<std::uint64_t>(max_concurrent_requests, 1);
  // Token calls go through an RpcClient with the token_calls retry policy rather than straight to
  // the orchestrator.
  rpc::RpcClient client{std::move(orchestrator), rpc::RpcRetryPolicy::token_calls()};
  return TokenMetadataService(std::make_shared<Shared>(std::move(client), cache_size, permits));
}

asio::awaitable<Result<TokenMetadata>> TokenMetadataService::fetch_single_token_metadata(chain::Address address) const {
  using namespace asio::experimental::awaitable_operators;
  const std::string text = chain::to_checksum(address);
  auto name_call = shared_->rpc_client.call(address, chain::selector_call(facts::kNameSelector));
  auto symbol_call = shared_->rpc_client.call(address, chain::selector_call(facts::kSymbolSelector));
  auto decimals_call = shared_->rpc_client.call(address, chain::selector_call(facts::kDecimalsSelector));
  auto all = std::move(name_call) && std::move(symbol_call) && std::move(decimals_call);
  auto [name, symbol, decimals] = co_await std::move(all);

  TokenMetadata metadata;
  metadata.address = address;
  // A failed name() call is tolerated and leaves the name unset. Symbol and decimals are required,
  // and symbol is checked first, so when both fail the symbol error is reported.
  if (name.ok()) metadata.name = chain::decode_abi_string(*name);
  if (!symbol.ok()) co_return symbol.error().wrap("Failed to fetch symbol for token " + text);
  metadata.symbol = facts::read_symbol(*symbol, facts::TokenReading::streams());
  if (!metadata.symbol) co_return ErrorReport("Failed to decode symbol for token " + text);
  if (!decimals.ok()) co_return decimals.error().wrap("Failed to fetch decimals for token " + text);
  metadata.decimals = facts::read_decimals(*decimals, facts::TokenReading::streams());
  if (!metadata.decimals) co_return ErrorReport("Failed to decode decimals for token " + text);
  co_return metadata;
}

asio::awaitable<Result<TokenMetadata>> TokenMetadataService::get_token_metadata(chain::Address address) const {
  auto& log = log::token_metadata_service();
  auto& s = *shared_;
  const std::string a = chain::to_checksum(address);
  log.debug("🔍 [TOKEN-{}] REQUEST STARTED (semaphore available: {})", a, s.semaphore->available());

  if (auto hit = s.cache.get(address)) {
    log.debug("✅ [TOKEN-{}] CACHE HIT - returning cached: {} ({})", a, symbol_text(*hit), decimals_of(*hit));
    co_return *hit;
  }
  log.debug("🔄 [TOKEN-{}] CACHE MISS - checking in-flight requests", a);
  // Looking up and registering happen in one critical section, before any wait:
  // concurrent first requests for a token then share one fetch. An entry already
  // waited on in vain (closed without a value, or too slow) is replaced by ours.
  std::optional<runtime::WatchSender<Outcome>> sender;
  std::optional<InFlightEntry> entry;
  std::optional<runtime::WatchReceiver<Outcome>> given_up;
  // Each round either subscribes to another request's fetch or registers this one; the loop ends
  // once this request holds a sender. given_up remembers the last channel waited on without a
  // value, so finding that same channel again forces registration, while a different, newer
  // channel may still be tried up to kMaxSharedRounds times. For example, waits on A, then B, then
  // C that all end empty make round 3 register its own fetch.
  for (int round = 0; !sender; ++round) {
    std::optional<runtime::WatchReceiver<Outcome>> subscription;
    {
      std::lock_guard lock(s.in_flight_mutex);
      auto it = s.in_flight.find(address);
      const bool usable = it != s.in_flight.end() && !(given_up && it->second.same_channel(*given_up));
      if (usable && round < kMaxSharedRounds) {
        subscription = it->second;
      } else {
        sender.emplace(Outcome{});
        auto receiver = sender->subscribe();
        // insert_or_assign overwrites a stale entry so that later requests subscribe to this fetch
        // instead of the abandoned one.
        s.in_flight.insert_or_assign(address, receiver);
        entry.emplace(shared_, address, std::move(receiver));
      }
    }
    if (sender) {
      log.info("📝 [TOKEN-{}] REGISTERED as in-flight request", a);
      break;
    }
    log.debug("⏳ [TOKEN-{}] Found in-flight request; checking status", a);
    // The fetch may already have finished, so the current value is read before waiting.
    Outcome current = subscription->borrow();
    if (auto* m = std::get_if<TokenMetadata>(&current)) {
      log.debug("📨 [TOKEN-{}] IMMEDIATE from in-flight: {} ({})", a, symbol_text(*m), decimals_of(*m));
      co_return *m;
    }
    if (auto* message = std::get_if<std::string>(&current)) {
      log.debug("📨 [TOKEN-{}] IMMEDIATE failure from in-flight: {}", a, *message);
      co_return ErrorReport("Shared request failed: " + *message);
    }
    log.debug("⏳ [TOKEN-{}] WAITING for in-flight to complete", a);
    // Waits at most 10 seconds for the fetcher to send. A change that still carries no value, or a
    // timeout or close with no value, leads to another round; a timeout or close that left a value
    // returns that value.
    const auto waited = co_await subscription->changed(10s);
    Outcome latest = subscription->borrow();
    if (waited == runtime::WatchWait::Changed) {
      if (auto* m = std::get_if<TokenMetadata>(&latest)) {
        log.debug("📨 [TOKEN-{}] RECEIVED SUCCESS from in-flight: {} ({})", a, symbol_text(*m), decimals_of(*m));
        co_return *m;
      }
      if (auto* message = std::get_if<std::string>(&latest)) {
        log.debug("📨 [TOKEN-{}] RECEIVED FAILURE from in-flight: {}", a, *message);
        co_return ErrorReport("Shared request failed: " + *message);
      }
      log.debug("⚠️ [TOKEN-{}] In-flight notification received but no value present", a);
    } else if (std::holds_alternative<std::monostate>(latest)) {
      log.debug("⏰ [TOKEN-{}] TIMEOUT/closed with no value; starting new request", a);
    } else {
      log.debug("⏰ [TOKEN-{}] WAIT ended (closed/timeout); using last value", a);
      if (auto* m = std::get_if<TokenMetadata>(&latest)) co_return *m;
      co_return ErrorReport("Shared request failed: " + std::get<std::string>(latest));
    }
    given_up = std::move(subscription);
  }

  // Our own fetch.
  const auto available_before = s.semaphore->available();
  log.debug("🎫 [TOKEN-{}] ACQUIRING semaphore permit (max: {}, available: {})", a, s.max_concurrent, available_before);
  const auto wait_start = std::chrono::steady_clock::now();
  // Only a request that registered reaches this point, so waiters hold no permits.
  auto permit = co_await s.semaphore->acquire();
  const auto available_now = s.semaphore->available();
  log.info("✅ [TOKEN-{}] SEMAPHORE acquired after {} (remaining: {}, was: {}) - CONCURRENT TEST", a,
           logging::format_duration(std::chrono::steady_clock::now() - wait_start), available_now, available_before);
  const auto in_use = s.max_concurrent - available_now;
  log.info("📊 [TOKEN-{}] SEMAPHORE PRESSURE: {}/{} permits in use ({:.1f}% utilization)", a, in_use, s.max_concurrent,
           utilization(in_use, s.max_concurrent));
  // Checked again because another fetch may have filled the cache while this request waited for a
  // permit; the hit is also sent to subscribers.
  if (auto hit = s.cache.get(address)) {
    log.info("✅ [TOKEN-{}] CACHE HIT after semaphore - returning: {} ({})", a, symbol_text(*hit), decimals_of(*hit));
    sender->send(*hit);
    co_return *hit;
  }

  log.info("🚀 [TOKEN-{}] STARTING NEW RPC REQUEST (semaphore utilization: {:.1f}%)", a,
           utilization(s.max_concurrent - s.semaphore->available(), s.max_concurrent));
  const auto fetch_start = std::chrono::steady_clock::now();
  auto result = co_await fetch_single_token_metadata(address);
  log.info("🏁 [TOKEN-{}] RPC REQUEST COMPLETED in {} (result: {})", a,
           logging::format_duration(std::chrono::steady_clock::now() - fetch_start), result.ok() ? "SUCCESS" : "FAILURE");
  Outcome outcome;
  if (!result.ok()) {
    const auto& message = result.error().message();
    log.error("💥 [TOKEN-{}] RPC FAILED: {} (will retry next time)", a, message);
    if (message.find("Failed to decode") != std::string::npos) {
      log.debug("🚫 [TOKEN-{}] CACHED decode failure (likely invalid contract)", a);
    }
    // Failures are not cached. Subscribers receive this text, prefixed once more with "Shared
    // request failed" on their side, and the next request after the entry is removed fetches anew.
    outcome = "Token metadata error: " + message;
  } else {
    const auto& m = *result;
    log.info("🎉 [TOKEN-{}] RPC SUCCESS: {} ({}) - {} decimals", a, symbol_text(m), m.name.value_or("Unknown"),
             decimals_of(m));
    // Cached before the send and before the entry is removed, so a request arriving after the
    // removal finds the cache instead of starting a second fetch.
    s.cache.insert(address, m);
    log.info("💾 [TOKEN-{}] CACHED successful result", a);
    outcome = m;
  }
  log.info("📢 [TOKEN-{}] NOTIFYING all waiting chunks", a);
  sender->send(std::move(outcome));
  // Removed only after sending, so subscribers already waiting receive the outcome; the
  // InFlightEntry destructor leaves the entry alone if another request has replaced it.
  entry.reset();
  log.info("🗑️ [TOKEN-{}] REMOVED from in-flight requests", a);
  co_return result;
}

}  // namespace quorvane::service
