/*
 * Implements the endpoint interface in memory for tests. Each override passes its method name to
 * behave, which counts the call, waits as scripted and returns the error to answer with, if any.
 * Only when no error is due does the method build its answer from the public fields. The scripting
 * maps, counters and recorded filters share one mutex, but the public fields are read without it.
 * The free helpers run a coroutine to completion on the runtime and build a log at a given block.
 */
#pragma once
// An in-process endpoint whose answers, delays and failures a test scripts.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/eth_provider.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace quorvane::test_support {

namespace asio = boost::asio;

// Script for one method: how long to wait, whether to fail and whether to answer at all. A
// default-constructed one answers at once with no error.
struct Behaviour {
  std::chrono::milliseconds delay{0};
  std::optional<std::string> error;  // fail with this text
  bool silent = false;               // never answer
};

class FakeProvider : public rpc::EthProvider {
 public:
  std::uint64_t chain = 1;
  std::uint64_t block = 100;
  std::vector<chain::Log> logs;
  // Answers every log regardless of the filter, as a confused or hostile node might.
  bool ignore_filter = false;
  // Answers contract calls when set; otherwise a call echoes its data.
  std::function<Result<chain::Bytes>(chain::Address, const chain::Bytes&, std::optional<std::uint64_t>)> on_call;

  // Replaces any earlier script for the method. A call already past the lock in behave keeps the
  // copy it took.
  void set(const std::string& method, Behaviour b) {
    std::lock_guard lock(mutex_);
    behaviours_[method] = std::move(b);
  }
  // Fails the next `n` calls of a method with `error`, then behaves normally.
  void fail_first(const std::string& method, int n, std::string error) {
    std::lock_guard lock(mutex_);
    // A new count replaces whatever is left of an earlier one rather than adding to it: one use of
    // fail_first(m, 3, ...) followed by fail_first(m, 2, ...) leaves two forced failures.
    fail_first_[method] = {n, std::move(error)};
  }
  // Counts every entry into behave, including calls that then failed, were forced to fail or were
  // cancelled. A method never called gives zero.
  int calls(const std::string& method) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(method);
    return it == calls_.end() ? 0 : it->second;
  }
  // Requests whose caller gave up on them while they were waiting here.
  int cancelled(const std::string& method) const {
    std::lock_guard lock(mutex_);
    auto it = cancelled_.find(method);
    return it == cancelled_.end() ? 0 : it->second;
  }
  // Returns a copy, so the caller can inspect it while running requests keep appending.
  std::vector<chain::LogFilter> filters() const {
    std::lock_guard lock(mutex_);
    return filters_;
  }

  asio::awaitable<Result<std::uint64_t>> chain_id() override {
    if (auto e = co_await behave("eth_chainId")) co_return *e;
    co_return chain;
  }
  asio::awaitable<Result<std::uint64_t>> block_number() override {
    if (auto e = co_await behave("eth_blockNumber")) co_return *e;
    co_return block;
  }
  asio::awaitable<Result<std::optional<chain::Block>>> block_by_number(std::uint64_t number) override {
    if (auto e = co_await behave("eth_getBlockByNumber")) co_return *e;
    // A number above block reads as a block the node does not have yet: an empty optional, not an
    // error. The timestamp grows by 12 per block, so block 5 gives 1'700'000'060.
    if (number > block) co_return std::optional<chain::Block>{};
    co_return std::optional<chain::Block>(chain::Block{number, 1'700'000'000 + number * 12});
  }
  asio::awaitable<Result<std::optional<chain::Transaction>>> transaction_by_hash(chain::Hash32 hash) override {
    if (auto e = co_await behave("eth_getTransactionByHash")) co_return *e;
    // Any hash is found, and the transaction carries only that hash.
    chain::Transaction tx;
    tx.hash = hash;
    co_return std::optional<chain::Transaction>(tx);
  }
  asio::awaitable<Result<chain::Bytes>> call(chain::Address to, chain::Bytes data, std::optional<std::uint64_t> block) override {
    if (auto e = co_await behave("eth_call")) co_return *e;
    // on_call's Result is passed through as is, so a test can also script per-call errors or
    // reverts this way.
    if (on_call) co_return on_call(to, data, block);
    co_return data;
  }
  asio::awaitable<Result<std::vector<chain::Log>>> get_logs(chain::LogFilter filter) override {
    {
      std::lock_guard lock(mutex_);
      // The filter is recorded before behave runs, so filters() also lists requests that then fail
      // or are cancelled.
      filters_.push_back(filter);
    }
    if (auto e = co_await behave("eth_getLogs")) co_return *e;
    std::vector<chain::Log> out;
    for (const auto& log : logs) {
      // Only the block range is checked, with both bounds inclusive. A log without a block number
      // is left out unless ignore_filter is set.
      if (ignore_filter ||
          (log.block_number && *log.block_number >= filter.from_block && *log.block_number <= filter.to_block))
        out.push_back(log);
    }
    co_return out;
  }

 private:
  // The error to fail with, if any, after the scripted delay.
  asio::awaitable<std::optional<ErrorReport>> behave(const std::string& method) {
    Behaviour b;
    std::optional<std::string> forced;
    {
      std::lock_guard lock(mutex_);
      // Counting, reading the script and taking a forced failure happen under one lock. The lock
      // is released before any wait so other calls are not held up.
      ++calls_[method];
      if (auto it = behaviours_.find(method); it != behaviours_.end()) b = it->second;
      // A forced failure is used up as it is taken. With n = 2, the first two calls fail and the
      // third follows the script; the entry stays in the map at zero.
      if (auto it = fail_first_.find(method); it != fail_first_.end() && it->second.first > 0) {
        --it->second.first;
        forced = it->second.second;
      }
    }
    try {
      // Silence is a one-hour sleep, so in practice the call ends only when its caller cancels it.
      // A scripted delay, if any, runs after it.
      if (b.silent) co_await runtime::sleep_for(std::chrono::hours(1));
      if (b.delay.count() > 0) co_await runtime::sleep_for(b.delay);
    } catch (const boost::system::system_error&) {
      std::lock_guard lock(mutex_);
      ++cancelled_[method];
      throw;
    }
    // A forced failure wins over the scripted error, and either one is returned only after the
    // wait.
    if (forced) co_return ErrorReport(*forced);
    if (b.error) co_return ErrorReport(*b.error);
    co_return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, std::pair<int, std::string>> fail_first_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> cancelled_;
  std::vector<chain::LogFilter> filters_;
};

// Runs a coroutine on the process runtime and waits for it.
template <typename T>
T run(asio::awaitable<T> op) {
  // Blocks the calling thread on the future. get() rethrows any exception the coroutine ended
  // with.
  return asio::co_spawn(runtime::get().strand(), std::move(op), asio::use_future).get();
}

inline chain::Log log_at(std::uint64_t block, std::uint64_t index) {
  chain::Log log;
  log.block_number = block;
  log.log_index = index;
  // Only the last byte of the hash comes from the block, truncated to eight bits, so blocks 5 and
  // 261 give the same hash.
  log.transaction_hash = chain::Hash32{};
  (*log.transaction_hash)[31] = static_cast<std::uint8_t>(block);
  return log;
}

}  // namespace quorvane::test_support
