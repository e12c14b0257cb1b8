#pragma once
// A counting semaphore for coroutines; waiting is cancellable. Also serves as an
// asynchronous mutex (one permit) where a lock must be held while awaiting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace quorvane::runtime {

namespace asio = boost::asio;

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  static std::shared_ptr<AsyncSemaphore> create(std::uint64_t permits);

  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (owner_) owner_->release();
      owner_.reset();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  // Waits for a permit; the permit goes back when the returned object dies. A
  // cancelled wait takes nothing.
  asio::awaitable<Permit> acquire();
  std::uint64_t available() const;
  std::uint64_t max() const { return max_; }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit AsyncSemaphore(std::uint64_t permits) : available_(permits), max_(permits) {}
  void release();

  mutable std::mutex mutex_;
  std::uint64_t available_;
  const std::uint64_t max_;
  // Waiters in arrival order; a permit is handed over by a message on the waiter's signal.
  std::deque<std::shared_ptr<Signal>> waiters_;
};

using AsyncMutex = AsyncSemaphore;

}  // namespace quorvane::runtime
