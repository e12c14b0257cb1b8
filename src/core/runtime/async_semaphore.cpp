/*
 * Counts free permits under a mutex and queues waiters in arrival order, each parked on its own
 * one-slot channel. While anyone waits, release hands the permit straight to the oldest waiter
 * instead of counting it back, so a woken acquire returns without rechecking.
 */
#include "async_semaphore.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::runtime {

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::uint64_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

std::uint64_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mutex_);
    // Taking a free permit only when nobody is queued stops a newcomer from overtaking earlier
    // waiters.
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(shared_from_this());
    }
    signal = std::make_shared<Signal>(executor, 1);
    waiters_.push_back(signal);
  }
  try {
    co_await signal->async_receive(asio::use_awaitable);
  } catch (...) {
    // Cancelled: leave the queue, or give back a permit handed over meanwhile.
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), signal);
      if (it != waiters_.end()) waiters_.erase(it);
      else granted = true;
    }
    if (granted) release();
    throw;
  }
  co_return Permit(shared_from_this());
}

void AsyncSemaphore::release() {
  std::shared_ptr<Signal> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  // Signalled outside the lock; the one-slot channel keeps the message even if the waiter has not
  // begun receiving.
  next->try_send(boost::system::error_code{});
}

}  // namespace quorvane::runtime
