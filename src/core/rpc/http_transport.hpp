#pragma once
// HTTP/1.1 (TLS for https) JSON-RPC transport for one endpoint: keep-alive
// connections reused from a pool, gzip answers, a deadline on every request.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "endpoint_url.hpp"
#include "transport.hpp"

namespace quorvane::rpc {

struct HttpOptions {
  // Connect, send and receive must all be done by then.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // Large eth_getLogs ranges answer with hundreds of megabytes.
  std::size_t max_body_bytes = std::size_t{1} << 30;
  // A gzip answer may inflate to this much: far above real answers (providers cap
  // theirs near 150 MB), far below what a small body could otherwise blow up to.
  std::size_t max_inflated_bytes = std::size_t{256} << 20;
  // Connections open at once to the endpoint; further requests wait for one (within
  // their deadline), so a wide fan-out cannot run the process out of descriptors.
  std::size_t max_connections = 64;
  // Idle keep-alive connections kept per endpoint, and how long one may idle.
  std::size_t max_idle_connections = 32;
  std::chrono::nanoseconds max_idle_time = std::chrono::seconds(50);
  // PEM certificates trusted in addition to the system store (a private CA, or
  // a test server's self-signed certificate). Verification stays on either way.
  std::string extra_ca_file;
};

struct HttpStats {
  std::uint64_t requests = 0;            // post() calls
  std::uint64_t connections_opened = 0;  // TCP connections established
  std::uint64_t reused = 0;              // attempts sent over a pooled connection
  std::uint64_t stale_retries = 0;       // pooled connections found closed, request resent
  std::uint64_t gzip_answers = 0;        // answers that came gzip-compressed
  std::size_t idle = 0;                  // connections in the pool now
  std::uint64_t most_in_use = 0;         // the most connections ever in use at once
};

class HttpTransport final : public Transport {
 public:
  // Fails on a URL that does not parse (the parser's text) or an unreadable CA file.
  static Result<std::shared_ptr<HttpTransport>> create(std::string url, HttpOptions options = {});
  static Result<std::shared_ptr<HttpTransport>> create(std::string url, HttpOptions options,
                                                       asio::any_io_executor executor);
  ~HttpTransport() override;

  // POSTs a JSON body and returns the answer body (inflated if gzip). Safe to
  // call from many coroutines on any threads at once; cancelling the awaiting
  // coroutine stops the socket work and drops the connection.
  asio::awaitable<Result<std::string>> post(std::string body) override;
  const std::string& url() const override;
  BodyBytes body_bytes() const override;
  const EndpointUrl& endpoint() const;
  HttpStats stats() const;

  struct Impl;

 private:
  explicit HttpTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::rpc
