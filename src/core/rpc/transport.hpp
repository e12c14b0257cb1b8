#pragma once
// Where JSON-RPC request bodies go. The HTTP(S) transport is the real one; tests
// may put an in-process fake behind the client and the batcher.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "error.hpp"

namespace quorvane::rpc {

namespace asio = boost::asio;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request body and returns the response body; a failure carries a
  // text the retry policy can classify ("timeout", "connection", "HTTP error 429").
  virtual asio::awaitable<Result<std::string>> post(std::string body) = 0;
  // The endpoint URL as configured, for messages.
  virtual const std::string& url() const = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace quorvane::rpc
