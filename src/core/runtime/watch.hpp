#pragma once
// A single-value broadcast: one sender publishes values, any number of receivers read
// the latest one and wait for the next change. Dropping the sender closes it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "timeout.hpp"

namespace quorvane::runtime {

namespace asio = boost::asio;

enum class WatchWait { Changed, Closed, TimedOut };

template <typename T>
class WatchState {
 public:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit WatchState(T initial) : value_(std::move(initial)) {}

  void publish(T value) {
    std::vector<std::shared_ptr<Signal>> to_wake;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
      to_wake.swap(waiters_);
    }
    for (auto& s : to_wake) s->try_send(boost::system::error_code{});
  }

  void close() {
    std::vector<std::shared_ptr<Signal>> to_wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      to_wake.swap(waiters_);
    }
    for (auto& s : to_wake) s->try_send(boost::system::error_code{});
  }

  // Copies the value and the version it belongs to.
  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

  // Waits until the version moves past `seen`, the sender closes, or `limit` passes.
  asio::awaitable<WatchWait> wait_past(std::uint64_t seen, std::chrono::nanoseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (version_ > seen) co_return WatchWait::Changed;
      if (closed_) co_return WatchWait::Closed;
      waiters_.push_back(signal);
    }
    const bool woke = co_await with_timeout(signal->async_receive(asio::use_awaitable), limit);
    std::lock_guard lock(mutex_);
    if (version_ > seen) co_return WatchWait::Changed;
    if (closed_) co_return WatchWait::Closed;
    if (!woke) {
      std::erase(waiters_, signal);
      co_return WatchWait::TimedOut;
    }
    co_return WatchWait::Closed;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Signal>> waiters_;
};

template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)), seen_(state_->snapshot().second) {}

  // The latest value (also marks it seen).
  T borrow() {
    auto [value, version] = state_->snapshot();
    seen_ = version;
    return value;
  }
  // Waits for a value newer than the last one seen, at most `limit`.
  asio::awaitable<WatchWait> changed(std::chrono::nanoseconds limit) { return state_->wait_past(seen_, limit); }
  // Whether both listen to the same sender.
  bool same_channel(const WatchReceiver& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (state_) state_->close();
  }

  void send(T value) { state_->publish(std::move(value)); }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<WatchState<T>> state_;
};

}  // namespace quorvane::runtime
