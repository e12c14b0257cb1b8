#pragma once
// Call batching for one provider connection: contract calls at the latest block,
// chain-id and block-number queries issued within one window travel as a single
// eth_call of Multicall3's aggregate3; each caller still gets its own answer.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "chain/bytes.hpp"
#include "error.hpp"
#include "json_rpc_client.hpp"

namespace quorvane::rpc {

struct BatcherOptions {
  // How long the first request of a window waits for company.
  std::chrono::nanoseconds window = std::chrono::milliseconds(10);
  // Larger windows are split: one huge aggregate3 could hit a node's gas cap.
  std::size_t max_batch = 100;
};

struct BatcherStats {
  std::uint64_t batches = 0;    // aggregate3 requests sent
  std::uint64_t direct = 0;     // plain requests sent (lone requests and fallbacks)
  std::uint64_t fallbacks = 0;  // batches that failed and were sent one by one
};

class CallBatcher : public std::enable_shared_from_this<CallBatcher> {
 public:
  static std::shared_ptr<CallBatcher> create(std::shared_ptr<JsonRpcClient> client, BatcherOptions options,
                                             asio::any_io_executor executor);
  // On the process runtime.
  static std::shared_ptr<CallBatcher> create(std::shared_ptr<JsonRpcClient> client, BatcherOptions options = {});

  // eth_call at the latest block. A call that reverts inside a batch fails with
  // "execution reverted..." as it would on its own.
  asio::awaitable<Result<chain::Bytes>> call(chain::Address to, chain::Bytes data);
  asio::awaitable<Result<std::uint64_t>> chain_id();
  asio::awaitable<Result<std::uint64_t>> block_number();

  BatcherStats stats() const;

 private:
  enum class Kind { Call, ChainId, BlockNumber };
  using Answer = std::variant<chain::Bytes, std::uint64_t>;
  struct Slot;
  struct Pending {
    Kind kind = Kind::Call;
    chain::Address to{};
    chain::Bytes data;
    std::shared_ptr<Slot> slot;
  };

  CallBatcher(std::shared_ptr<JsonRpcClient> client, BatcherOptions options, asio::any_io_executor executor);

  asio::awaitable<Result<Answer>> submit(Kind kind, chain::Address to, chain::Bytes data);
  static asio::awaitable<void> flush_after_window(std::shared_ptr<CallBatcher> self);
  static asio::awaitable<void> send_batch(std::shared_ptr<CallBatcher> self, std::vector<Pending> items);
  static asio::awaitable<void> send_direct(std::shared_ptr<CallBatcher> self, Pending item);
  static void deliver(const Pending& item, Result<Answer> result);

  std::shared_ptr<JsonRpcClient> client_;
  BatcherOptions options_;
  asio::any_io_executor executor_;

  std::mutex mutex_;
  std::vector<Pending> pending_;
  bool flush_scheduled_ = false;

  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> direct_{0};
  std::atomic<std::uint64_t> fallbacks_{0};
};

}  // namespace quorvane::rpc
