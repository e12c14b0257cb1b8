#pragma once
// Where JSON-RPC request bodies go. The HTTP(S) transport is the real one; tests
// may put an in-process fake behind the client and the batcher.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "error.hpp"

namespace quorvane::rpc {

namespace asio = boost::asio;

// Answer bodies received so far: as they came over the wire, and once inflated.
struct BodyBytes {
  std::uint64_t wire = 0;
  std::uint64_t inflated = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request body and returns the response body; a failure carries a
  // text the retry policy can classify ("timeout", "connection", "HTTP error 429").
  virtual asio::awaitable<Result<std::string>> post(std::string body) = 0;
  // The endpoint URL as configured, for messages.
  virtual const std::string& url() const = 0;
  // What came back so far (nothing counted by transports that do not measure it).
  virtual BodyBytes body_bytes() const { return {}; }
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace quorvane::rpc
