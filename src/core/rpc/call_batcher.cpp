/*
 * Gathers the contract calls, chain-id queries and block-number queries issued within one window
 * into a shared queue, sends them as aggregate3 batches, and gives each caller its own answer.
 * submit queues a Pending with a fresh Slot under mutex_ and, when no flush is pending, spawns
 * flush_after_window; the caller then waits on its Slot. After the window the flush takes the
 * whole queue, cuts it into groups of at most max_batch, and spawns send_batch or send_direct for
 * each group. Both end in deliver, which fills the Slot and signals it. A failed batch other than
 * a timeout is sent again request by request.
 */
#include "call_batcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_json.hpp"
#include "multicall.hpp"
#include "runtime/runtime.hpp"

namespace quorvane::rpc {

// Where one caller's answer arrives. The result is written before the signal is
// sent; the channel's own locking orders the two for the reader.
struct CallBatcher::Slot {
  // A buffer of one lets deliver's try_send succeed even before the caller has started receiving.
  explicit Slot(const asio::any_io_executor& executor) : signal(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  std::optional<Result<Answer>> result;
};

CallBatcher::CallBatcher(std::shared_ptr<JsonRpcClient> client, BatcherOptions options,
                         asio::any_io_executor executor)
    : client_(std::move(client)), options_(options), executor_(std::move(executor)) {
  // This keeps the split loop in flush_after_window advancing, since a max of 0 would never move
  // start. It also ensures a group can hold more than one call.
  if (options_.max_batch < 2) options_.max_batch = 2;
}

std::shared_ptr<CallBatcher> CallBatcher::create(std::shared_ptr<JsonRpcClient> client, BatcherOptions options,
                                                 asio::any_io_executor executor) {
  // Plain new is used because the constructor is private, so make_shared cannot reach it; submit's
  // shared_from_this needs this shared ownership.
  return std::shared_ptr<CallBatcher>(new CallBatcher(std::move(client), options, std::move(executor)));
}

std::shared_ptr<CallBatcher> CallBatcher::create(std::shared_ptr<JsonRpcClient> client, BatcherOptions options) {
  return create(std::move(client), options, runtime::get().executor());
}

BatcherStats CallBatcher::stats() const {
  // The counters are read one at a time, so the three values need not come from the same instant.
  return BatcherStats{batches_.load(), direct_.load(), fallbacks_.load()};
}

asio::awaitable<Result<chain::Bytes>> CallBatcher::call(chain::Address to, chain::Bytes data) {
  auto answer = co_await submit(Kind::Call, to, std::move(data));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::get<chain::Bytes>(std::move(answer).value());
}

asio::awaitable<Result<std::uint64_t>> CallBatcher::chain_id() {
  auto answer = co_await submit(Kind::ChainId, multicall::kAddress, multicall::get_chain_id_call());
  if (!answer.ok()) co_return std::move(answer).error();
  // ChainId and BlockNumber answers are always built as the uint64_t alternative, both in
  // send_direct and in send_batch.
  co_return std::get<std::uint64_t>(answer.value());
}

asio::awaitable<Result<std::uint64_t>> CallBatcher::block_number() {
  auto answer = co_await submit(Kind::BlockNumber, multicall::kAddress, multicall::get_block_number_call());
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::get<std::uint64_t>(answer.value());
}

asio::awaitable<Result<CallBatcher::Answer>> CallBatcher::submit(Kind kind, chain::Address to, chain::Bytes data) {
  auto slot = std::make_shared<Slot>(executor_);
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(Pending{kind, to, std::move(data), slot});
    // Only the first submission after a flush takes its queue starts a new window. Later ones just
    // join pending_ until the flush swaps it out and clears the flag.
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      schedule = true;
    }
  }
  // The flush holds a shared_ptr to the batcher, so the batcher outlives the window even if every
  // caller has gone.
  if (schedule) asio::co_spawn(executor_, flush_after_window(shared_from_this()), asio::detached);

  try {
    auto [ec] = co_await slot->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    // With as_tuple a receive error arrives as ec instead of being thrown. Any error, or a signal
    // without a result, ends in the Cancelled report below.
    if (!ec && slot->result) co_return std::move(*slot->result);
  } catch (const boost::system::system_error&) {
    // Cancelled before the wait began; the batch still runs and drops our answer.
  }
  co_return ErrorReport(ErrorCause::Cancelled, "request to " + client_->transport()->url() + " cancelled");
}

void CallBatcher::deliver(const Pending& item, Result<Answer> result) {
  // The result is set before the signal, so a receiver that wakes always finds it.
  item.slot->result.emplace(std::move(result));
  item.slot->signal.try_send(boost::system::error_code{});
}

asio::awaitable<void> CallBatcher::flush_after_window(std::shared_ptr<CallBatcher> self) {
  try {
    if (self->options_.window.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(self->options_.window);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // No window: still gather whatever was issued in the same turn.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  } catch (...) {
  }

  // Calls submitted after this swap go into a fresh pending_ and schedule their own flush.
  std::vector<Pending> taken;
  {
    std::lock_guard lock(self->mutex_);
    taken.swap(self->pending_);
    self->flush_scheduled_ = false;
  }
  // Every group goes out at once; none waits for another (no lock is held here).
  const std::size_t max = self->options_.max_batch;
  for (std::size_t start = 0; start < taken.size(); start += max) {
    const std::size_t end = std::min(taken.size(), start + max);
    // Example with max 100: 201 queued calls give groups [0,100), [100,200) and [200,201). The
    // last one holds a single call, so it is sent as its plain request.
    if (end - start == 1) {
      asio::co_spawn(self->executor_, send_direct(self, std::move(taken[start])), asio::detached);
    } else {
      std::vector<Pending> group(std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(start)),
                                 std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(end)));
      asio::co_spawn(self->executor_, send_batch(self, std::move(group)), asio::detached);
    }
  }
}

asio::awaitable<void> CallBatcher::send_direct(std::shared_ptr<CallBatcher> self, Pending item) {
  self->direct_.fetch_add(1, std::memory_order_relaxed);
  // Each case of the switch overwrites this placeholder, and a thrown exception becomes a
  // Transport error. Either way deliver runs, so the caller is never left waiting.
  Result<Answer> outcome = ErrorReport("not sent");
  try {
    switch (item.kind) {
      case Kind::Call: {
        auto answer = co_await self->client_->request("eth_call", eth_call_params(item.to, item.data));
        if (!answer.ok()) {
          outcome = std::move(answer).error();
        } else if (auto bytes = bytes_from_json(answer.value()); bytes.ok()) {
          outcome = Answer(std::move(bytes).value());
        } else {
          outcome = std::move(bytes).error();
        }
        break;
      }
      case Kind::ChainId:
      case Kind::BlockNumber: {
        // Neither method takes parameters, so both share one path that decodes a quantity.
        const char* method = item.kind == Kind::ChainId ? "eth_chainId" : "eth_blockNumber";
        boost::json::array no_params;
        auto answer = co_await self->client_->request(method, std::move(no_params));
        if (!answer.ok()) {
          outcome = std::move(answer).error();
        } else if (auto number = quantity_from_json(answer.value()); number.ok()) {
          outcome = Answer(number.value());
        } else {
          outcome = std::move(number).error();
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    outcome = ErrorReport(ErrorCause::Transport, std::string("request failed: ") + e.what());
  }
  deliver(item, std::move(outcome));
}

asio::awaitable<void> CallBatcher::send_batch(std::shared_ptr<CallBatcher> self, std::vector<Pending> items) {
  self->batches_.fetch_add(1, std::memory_order_relaxed);
  std::vector<multicall::Call> calls;
  calls.reserve(items.size());
  for (const auto& item : items) calls.push_back(multicall::Call{item.to, item.data});

  std::optional<ErrorReport> failure;
  std::vector<multicall::CallResult> results;
  try {
    // All items go out as one eth_call to multicall::kAddress, and the decoder is told how many
    // results to expect.
    const auto call_data = multicall::encode_aggregate3(calls);
    auto answer = co_await self->client_->request("eth_call", eth_call_params(multicall::kAddress, call_data));
    if (!answer.ok()) {
      failure = std::move(answer).error();
    } else if (auto bytes = bytes_from_json(answer.value()); !bytes.ok()) {
      failure = std::move(bytes).error();
    } else if (auto decoded = multicall::decode_aggregate3(bytes.value(), items.size()); !decoded.ok()) {
      failure = std::move(decoded).error();
    } else {
      results = std::move(decoded).value();
    }
  } catch (const std::exception& e) {
    failure = ErrorReport(ErrorCause::Transport, std::string("request failed: ") + e.what());
  }

  if (failure) {
    // A timed-out batch means a silent endpoint: sending every request again
    // would only multiply the wait. Anything else (no Multicall3 there, an
    // error answer) may well work request by request.
    if (failure->is(ErrorCause::Timeout)) {
      // Every caller receives its own copy of the same timeout report.
      for (const auto& item : items) deliver(item, *failure);
      co_return;
    }
    self->fallbacks_.fetch_add(1, std::memory_order_relaxed);
    // Each retried item counts toward direct_, so one fallback of n items adds 1 to fallbacks_ and
    // n to direct_.
    for (auto& item : items) asio::co_spawn(self->executor_, send_direct(self, std::move(item)), asio::detached);
    co_return;
  }

  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& r = results[i];
    // A sub-call that failed inside the batch gets a Revert built from its own return data. The
    // other items are unaffected.
    if (!r.success) {
      deliver(items[i], ErrorReport(ErrorCause::Revert, multicall::revert_message(r.return_data)));
      continue;
    }
    if (items[i].kind == Kind::Call) {
      deliver(items[i], Answer(std::move(r.return_data)));
    } else {
      // Chain-id and block-number sub-calls return ABI words, which are narrowed to uint64_t here.
      // A decode failure goes to that caller alone.
      auto number = multicall::decode_uint64(r.return_data);
      if (number.ok()) {
        deliver(items[i], Answer(number.value()));
      } else {
        deliver(items[i], std::move(number).error());
      }
    }
  }
}

}  // namespace quorvane::rpc
