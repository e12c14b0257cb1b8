#pragma once
// New heads pushed by an endpoint over WebSocket (eth_subscribe "newHeads"), so
// that a run following the head wakes as soon as a block is announced instead
// of at its next poll. It reconnects with a backoff while it runs; while it is
// down the follower polls as before.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::rpc {

// ws:// or wss://.
bool is_websocket_url(std::string_view url);

class HeadFeed {
 public:
  virtual ~HeadFeed() = default;
  // Subscribes at `url` on `executor` (the follower's, so that the two share
  // it without locks); `timeout` bounds connecting and each silence.
  static std::shared_ptr<HeadFeed> start(std::string url, std::chrono::nanoseconds timeout,
                                         boost::asio::any_io_executor executor);
  // Returns once a head above `seen` has arrived or `limit` has passed.
  virtual boost::asio::awaitable<void> wait(std::uint64_t seen, std::chrono::nanoseconds limit) = 0;
  virtual std::uint64_t head() const = 0;  // the highest announced; 0: none yet
  virtual bool live() const = 0;          // subscribed now
  virtual std::uint64_t announced() const = 0;  // heads received in all
  virtual void stop() = 0;
};

}  // namespace quorvane::rpc
