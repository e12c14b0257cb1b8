#pragma once
// Running several operations at once and taking their results as they finish. The
// one place that spawns concurrent work, collects it and cancels what is no longer
// wanted: racing, sharding and every other fan-out build on it.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error.hpp"

namespace quorvane::runtime {

namespace asio = boost::asio;

// One finished operation: its value, or the exception it ended with (a cancelled
// operation usually ends with operation_aborted).
template <typename T>
struct Finished {
  std::size_t index = 0;  // order in which it was started
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
class FanOut {
 public:
  // The operations run on a strand of their own, so cancelling them never races
  // with their own steps, whatever thread the caller is on.
  explicit FanOut(asio::any_io_executor executor)
      : state_(std::make_shared<State>(asio::make_strand(executor))) {}
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;
  // Whatever has not been taken is cancelled: nobody will read it.
  ~FanOut() { cancel_rest(); }

  // Starts `op` now. Returns its index.
  std::size_t start(asio::awaitable<T> op) {
    auto entry = std::make_shared<Entry>();
    std::size_t index = 0;
    {
      std::lock_guard lock(state_->mutex);
      index = state_->entries.size();
      state_->entries.push_back(entry);
    }
    auto state = state_;
    auto on_done = [state, entry, index](std::exception_ptr error, T value) mutable {
      entry->finished = true;
      Finished<T> done{index, std::nullopt, error};
      if (!error) done.value.emplace(std::move(value));
      {
        std::lock_guard lock(state->mutex);
        state->done.push_back(std::move(done));
      }
      state->wake.try_send(boost::system::error_code{});
    };
    asio::co_spawn(state_->strand, std::move(op),
                   asio::bind_executor(state_->strand,
                                       asio::bind_cancellation_slot(entry->signal.slot(), std::move(on_done))));
    return index;
  }

  // The next operation to finish, in completion order; nothing once every started
  // operation has been taken.
  asio::awaitable<std::optional<Finished<T>>> next() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->done.empty()) {
          Finished<T> out = std::move(state_->done.front());
          state_->done.pop_front();
          ++state_->taken;
          co_return out;
        }
        if (state_->taken == state_->entries.size()) co_return std::nullopt;
      }
      co_await state_->wake.async_receive(asio::use_awaitable);
    }
  }

  // Cancels every operation still running. Their results are dropped.
  void cancel_rest() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(state_->mutex);
      entries = state_->entries;
      state_->taken = entries.size();
      state_->done.clear();
    }
    for (auto& entry : entries) {
      asio::dispatch(state_->strand, [entry]() {
        if (!entry->finished) entry->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  std::size_t started() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
  }

 private:
  struct Entry {
    asio::cancellation_signal signal;
    bool finished = false;  // touched on the strand only
  };
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(s), wake(s, 1) {}
    asio::strand<asio::any_io_executor> strand;
    // One pending wake-up is enough: the reader drains `done` before it waits again.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
    std::deque<Finished<T>> done;
    std::size_t taken = 0;
  };
  std::shared_ptr<State> state_;
};

// Every operation at once, results in the order given. An operation that throws
// cancels the others and the exception reaches the caller.
template <typename T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> ops) {
  FanOut<T> fan(co_await asio::this_coro::executor);
  const std::size_t n = ops.size();
  for (auto& op : ops) fan.start(std::move(op));
  std::vector<std::optional<T>> slots(n);
  while (auto done = co_await fan.next()) {
    if (done->error) std::rethrow_exception(done->error);
    slots[done->index] = std::move(done->value);
  }
  std::vector<T> results;
  results.reserve(n);
  for (auto& r : slots) results.push_back(std::move(*r));
  co_return results;
}

// Every operation at once; the values in the order given, or the error of the
// first to fail, the others then being cancelled.
template <typename T>
asio::awaitable<Result<std::vector<T>>> all_ok(std::vector<asio::awaitable<Result<T>>> ops) {
  FanOut<Result<T>> fan(co_await asio::this_coro::executor);
  const std::size_t n = ops.size();
  for (auto& op : ops) fan.start(std::move(op));
  std::vector<std::optional<T>> slots(n);
  while (auto done = co_await fan.next()) {
    if (done->error) std::rethrow_exception(done->error);
    if (!done->value->ok()) co_return std::move(*done->value).error();
    slots[done->index].emplace(std::move(*done->value).value());
  }
  std::vector<T> values;
  values.reserve(n);
  for (auto& v : slots) values.push_back(std::move(*v));
  co_return values;
}

}  // namespace quorvane::runtime
