#pragma once
// A bounded queue between coroutines with separate ends: closing the sending end
// lets the receiver drain what is left and then see the end; closing the receiving
// end makes every later send fail but keeps the queued items readable. (Asio's
// channels drop queued items on close, which would lose data here.)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvane::runtime {

namespace asio = boost::asio;

template <typename T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; false when the receiving end is closed (the item is dropped).
  asio::awaitable<bool> send(T item) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Signal> signal;
      {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          wake(receivers_);
          co_return true;
        }
        signal = std::make_shared<Signal>(executor, 1);
        senders_.push_back(signal);
      }
      co_await wait(signal, senders_);
    }
  }

  // The next item, or nothing once the queue is empty and either end is closed.
  asio::awaitable<std::optional<T>> receive() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Signal> signal;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          wake(senders_);
          co_return std::optional<T>(std::move(item));
        }
        if (sender_closed_ || receiver_closed_) co_return std::nullopt;
        signal = std::make_shared<Signal>(executor, 1);
        receivers_.push_back(signal);
      }
      co_await wait(signal, receivers_);
    }
  }

  // Returns once the receiving end is closed: a producer waiting on other work can
  // stop as soon as nobody reads any more, not only at its next send.
  asio::awaitable<void> until_receiver_closed() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) co_return;
      signal = std::make_shared<Signal>(executor, 1);
      closers_.push_back(signal);
    }
    co_await wait(signal, closers_);
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    wake(receivers_);
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    wake(senders_);
    wake(receivers_);
    wake(closers_);
  }
  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Called with the lock held: every waiter re-checks, so none can miss a change.
  static void wake(std::vector<std::shared_ptr<Signal>>& waiters) {
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
    waiters.clear();
  }

  asio::awaitable<void> wait(std::shared_ptr<Signal> signal, std::vector<std::shared_ptr<Signal>>& list) {
    try {
      co_await signal->async_receive(asio::use_awaitable);
    } catch (...) {
      std::lock_guard lock(mutex_);
      std::erase(list, signal);
      throw;
    }
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::vector<std::shared_ptr<Signal>> senders_;
  std::vector<std::shared_ptr<Signal>> receivers_;
  std::vector<std::shared_ptr<Signal>> closers_;
};

}  // namespace quorvane::runtime
