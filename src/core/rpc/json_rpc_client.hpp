#pragma once
// JSON-RPC requests over one transport.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "transport.hpp"

namespace quorvane::rpc {

class JsonRpcClient {
 public:
  explicit JsonRpcClient(TransportPtr transport) : transport_(std::move(transport)) {}

  // The answer's result (null included), or the transport's error, the JSON-RPC
  // error object as "server returned an error response: error code {code}:
  // {message}", or "deserialization error: ..." for answers that are not JSON-RPC.
  asio::awaitable<Result<boost::json::value>> request(std::string_view method, boost::json::array params);

  // The raw answer text, for callers that parse big answers in their own way.
  // `id` is the request's JSON-RPC id (from next_id()), for the caller to check the
  // answer against.
  asio::awaitable<Result<std::string>> request_text(std::string_view method, boost::json::array params,
                                                    std::uint64_t id);

  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  const TransportPtr& transport() const { return transport_; }

 private:
  TransportPtr transport_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace quorvane::rpc
