// The only translation unit that includes Beast: it compiles slowly, so nothing
// else should.
#include "http_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "gzip.hpp"
#include "printable.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/runtime.hpp"

namespace quorvane::rpc {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Milliseconds are truncated. For example, 250 ms gives "250ms", 2000 ms gives "2s", 2500 ms gives
// "2.500" trimmed to "2.5s", and 1050 ms gives "1.05s".
std::string format_duration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  // Adding 1000 and dropping the first digit pads the remainder to three digits: 50 becomes
  // "1050", then "050".
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

// Padded base64: each 3 input bytes become 4 characters. For example, 5 bytes give one full group
// plus a 2-byte tail with one '=', 8 characters in all, which matches the reserve of (5+2)/3*4.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                            std::uint32_t(std::uint8_t(in[i + 2]));
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (i + 1 == in.size()) {
    const std::uint32_t n = std::uint32_t(std::uint8_t(in[i])) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// The comparison ignores case, and only these two tokens count as gzip.
bool is_gzip(beast::string_view encoding) {
  return beast::iequals(encoding, "gzip") || beast::iequals(encoding, "x-gzip");
}

// One keep-alive connection. Only one request uses it at a time: it is either
// in the idle pool or owned by the request that took it.
struct Connection {
  // new_connection engages exactly one of plain and secure, chosen by whether a TLS context
  // exists.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  // The buffer is kept across requests on this connection. If bytes remain in it after a whole
  // answer, run drops the connection instead of pooling it.
  beast::flat_buffer buffer;
  // This is set only after the connect and any TLS handshake succeed, so exchange skips setup for
  // a pooled connection.
  bool connected = false;
  Clock::time_point idle_since{};

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

constexpr std::size_t kReadChunk = 64 * 1024;

// Records the last step exchange reached; stale_failure and describe_failure read it to classify
// an error.
enum class Stage { Resolve, Connect, Handshake, Write, Read };

struct Exchange {
  error_code ec;
  Stage stage = Stage::Resolve;
  bool got_some = false;  // any byte of the answer arrived
  // Filled only when the TLS handshake fails, from OpenSSL's verify result.
  long verify_result = X509_V_OK;
  http::response<http::string_body> response;
};

}  // namespace

struct HttpTransport::Impl {
  std::string url_text;
  EndpointUrl url;
  HttpOptions options;
  asio::any_io_executor executor;
  std::optional<ssl::context> tls_context;
  std::string authorization;

  std::mutex mutex;
  // take_idle pops from the back and put_idle evicts from the front. The newest connection is
  // therefore reused first, and the oldest is dropped when the pool is full.
  std::vector<std::unique_ptr<Connection>> idle;  // most recently used at the back
  // Holds max(max_connections, 1) permits. run keeps one for the whole request, so no more
  // requests than that hold a connection at once.
  std::shared_ptr<runtime::AsyncSemaphore> slots;  // one per connection in use
  std::atomic<std::uint64_t> in_use{0};
  std::atomic<std::uint64_t> most_in_use{0};

  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::uint64_t> reused{0};
  std::atomic<std::uint64_t> stale_retries{0};
  // These are mutable because finish, which updates them, is const.
  mutable std::atomic<std::uint64_t> gzip_answers{0};
  mutable std::atomic<std::uint64_t> wire_bytes{0};
  mutable std::atomic<std::uint64_t> inflated_bytes{0};

  std::unique_ptr<Connection> new_connection() {
    auto c = std::make_unique<Connection>();
    if (tls_context) {
      c->secure.emplace(executor, *tls_context);
    } else {
      c->plain.emplace(executor);
    }
    return c;
  }

  // A pooled connection that still looks alive, or nothing.
  std::unique_ptr<Connection> take_idle() {
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        // A connection idle longer than max_idle_time is discarded without a peek. The search
        // stops at the first connection that passes both checks, so older ones stay pooled.
        if (now - c->idle_since <= options.max_idle_time && peer_still_open(*c)) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
    }
    return found;  // `dead` closes outside the lock
  }

  void put_idle(std::unique_ptr<Connection> c) {
    c->idle_since = Clock::now();
    std::unique_ptr<Connection> evicted;
    std::lock_guard lock(mutex);
    // evicted is declared before the lock, so the oldest connection is destroyed after the mutex
    // is released.
    if (idle.size() >= options.max_idle_connections) {
      evicted = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(c));
  }

  // A peek that does not block: a connection the server has closed reads as
  // end-of-file. Data waiting unasked is as bad (the next answer would be out of
  // step), except under TLS, where session tickets may arrive late.
  static bool peer_still_open(Connection& c) {
    auto& socket = c.lowest().socket();
    if (!socket.is_open()) return false;
    char byte;
    // The call returns at once. A result of 0 means end-of-file. -1 with EAGAIN or EWOULDBLOCK
    // means an open socket with nothing waiting, and any other error rejects the connection. A
    // waiting byte is accepted only under TLS.
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return c.secure.has_value();
  }

  http::request<http::string_body> make_request(std::string body) const {
    // Builds an HTTP/1.1 POST to the URL's target; prepare_payload then sets Content-Length from
    // the body.
    http::request<http::string_body> req{http::verb::post, url.target, 11};
    req.set(http::field::host, url.host_header());
    req.set(http::field::user_agent, "quorvane/0.1");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json");
    req.set(http::field::accept_encoding, "gzip");
    // Set only when the URL carried userinfo; see create.
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
  }

  template <typename Stream>
  asio::awaitable<void> write_read(Stream& stream, Connection& c, const http::request<http::string_body>& req,
                                   Exchange& out) {
    // The stage is advanced before each step, so a failure is attributed to the step that failed.
    out.stage = Stage::Write;
    auto [wec, written] = co_await http::async_write(stream, req, kUseTuple);
    if (wec) {
      out.ec = wec;
      co_return;
    }
    out.stage = Stage::Read;
    // Beast reads at most the buffer's free capacity at a time, and the parser
    // consumes the body as it comes, so a buffer left small reads a large
    // answer a few hundred bytes per system call and completion handler.
    if (c.buffer.capacity() < kReadChunk) c.buffer.reserve(kReadChunk);
    http::response_parser<http::string_body> parser;
    // Headers are capped at 64 KiB and the body at max_body_bytes. A larger body ends in
    // http::error::body_limit, which describe_failure names.
    parser.header_limit(64 * 1024);
    parser.body_limit(options.max_body_bytes);
    auto [rec, read] = co_await http::async_read(stream, c.buffer, parser, kUseTuple);
    // Recorded even on failure. It tells a server that closed before answering from one that
    // stopped partway through an answer.
    out.got_some = parser.got_some();
    if (rec) {
      out.ec = rec;
      co_return;
    }
    out.response = parser.release();
  }

  asio::awaitable<Exchange> exchange(Connection& c, const http::request<http::string_body>& req) {
    Exchange out;
    // A pooled connection is already connected and goes straight to write_read.
    if (!c.connected) {
      out.stage = Stage::Resolve;
      // getaddrinfo cannot be interrupted, so the lookup runs detached and we
      // wait on a channel instead: the deadline and cancellation stay in force
      // however long a name server takes; a late answer is dropped.
      using Resolved = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
      // With capacity 1, the handler's try_send stores the result without waiting. Once this
      // coroutine has left, nothing receives it.
      auto resolved = std::make_shared<Resolved>(co_await asio::this_coro::executor, 1);
      // The handler shares ownership of the resolver, which keeps it alive until the lookup
      // completes, even after this coroutine has given up.
      auto resolver = std::make_shared<tcp::resolver>(executor);
      // numeric_host keeps a literal address from being sent to a name server; numeric_service
      // applies because the port is always a number.
      const auto flags = url.ip_literal() ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                                          : tcp::resolver::numeric_service;
      resolver->async_resolve(url.host, std::to_string(url.port), flags,
                              [resolved, resolver](error_code ec, tcp::resolver::results_type results) {
                                resolved->try_send(ec, std::move(results));
                              });
      auto [rec, endpoints] = co_await resolved->async_receive(kUseTuple);
      if (rec) {
        out.ec = rec;
        co_return out;
      }
      out.stage = Stage::Connect;
      auto [cec, endpoint] = co_await c.lowest().async_connect(endpoints, kUseTuple);
      if (cec) {
        out.ec = cec;
        co_return out;
      }
      // Counted once TCP connects, before any TLS handshake.
      connections_opened.fetch_add(1, std::memory_order_relaxed);
      error_code ignored;
      // Disables Nagle's algorithm so a small request goes out without delay. A failure to set the
      // option is ignored.
      c.lowest().socket().set_option(tcp::no_delay(true), ignored);
      if (c.secure) {
        out.stage = Stage::Handshake;
        // SNI for names only: numeric hosts must not be sent as a server name.
        if (!url.ip_literal() && !SSL_set_tlsext_host_name(c.secure->native_handle(), url.host.c_str())) {
          // The failure is reported from OpenSSL's error queue as a Handshake-stage error.
          out.ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
          co_return out;
        }
        c.secure->set_verify_mode(ssl::verify_peer);
        c.secure->set_verify_callback(
            [check = ssl::host_name_verification(url.host)](bool preverified, ssl::verify_context& ctx) mutable {
              const bool ok = check(preverified, ctx);
              // Name the failure: OpenSSL would otherwise report it as "unspecified".
              if (preverified && !ok) X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
              return ok;
            });
        auto [hec] = co_await c.secure->async_handshake(ssl::stream_base::client, kUseTuple);
        if (hec) {
          out.ec = hec;
          // Saved so describe_failure can give the certificate reason instead of a generic
          // handshake error.
          out.verify_result = SSL_get_verify_result(c.secure->native_handle());
          co_return out;
        }
      }
      c.connected = true;
    }
    if (c.secure) {
      co_await write_read(*c.secure, c, req, out);
    } else {
      co_await write_read(*c.plain, c, req, out);
    }
    co_return out;
  }

  // A pooled connection that failed before any answer arrived was most likely
  // closed by the server while idle; the request never reached it.
  static bool stale_failure(const Exchange& ex) {
    // An aborted operation comes from cancellation and is never retried.
    if (ex.ec == asio::error::operation_aborted) return false;
    // A write failure, or a read failure before any byte arrived, counts as stale. A read that
    // failed after some bytes may mean the server handled the request, so it is not retried.
    return ex.stage == Stage::Write || (ex.stage == Stage::Read && !ex.got_some);
  }

  std::string describe_failure(const Exchange& ex) const {
    const auto& ec = ex.ec;
    switch (ex.stage) {
      case Stage::Resolve:
        return "connection failed: could not resolve host " + url.host + " (" + ec.message() + ") for " + url_text;
      case Stage::Connect:
        if (ec == asio::error::connection_refused) return "connection refused by " + url_text;
        return "connection failed to " + url_text + ": " + ec.message();
      case Stage::Handshake: {
        std::string text = "TLS handshake with " + url_text + " failed: ";
        if (ex.verify_result != X509_V_OK) {
          text += "certificate verify failed: ";
          text += X509_verify_cert_error_string(ex.verify_result);
        } else {
          text += ec.message();
        }
        // End-of-file or reset during the handshake is flagged as a close by the server, on top of
        // the reason.
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
          text += " (connection closed by the server)";
        }
        return text;
      }
      case Stage::Write:
      case Stage::Read:
        break;
    }
    // Write and Read failures end up here. Specific codes are checked before the catch-all HTTP
    // category test below.
    if (ec == asio::error::connection_reset) return "connection reset by peer at " + url_text;
    if (ec == asio::error::broken_pipe) return "connection closed by " + url_text + " while sending the request";
    if (ec == http::error::body_limit) {
      return "response body from " + url_text + " exceeds the limit of " + std::to_string(options.max_body_bytes) +
             " bytes";
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == http::error::partial_message) {
      return ex.got_some ? "connection closed in the middle of a response from " + url_text
                         : "connection closed before a response from " + url_text;
    }
    // Any other code from Beast's HTTP error category is reported as a malformed answer.
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return "malformed HTTP response from " + url_text + ": " + ec.message();
    }
    return "connection error with " + url_text + ": " + ec.message();
  }

  Result<std::string> finish(http::response<http::string_body>& response) const {
    std::string body = std::move(response.body());
    // Counts the body as received, before inflation; inflated_bytes counts it after, so the two
    // give the compression ratio.
    wire_bytes.fetch_add(body.size(), std::memory_order_relaxed);
    const auto encoding = response[http::field::content_encoding];
    const unsigned status = response.result_int();
    const bool success = status >= 200 && status < 300;
    // A missing or "identity" Content-Encoding leaves the body as it is. Any encoding other than
    // gzip fails as Decode, even for an error status.
    if (!encoding.empty() && !beast::iequals(encoding, "identity")) {
      if (!is_gzip(encoding)) {
        return ErrorReport(ErrorCause::Decode, "unsupported content encoding '" + std::string(encoding) + "' from " + url_text);
      }
      gzip_answers.fetch_add(1, std::memory_order_relaxed);
      auto inflated = gzip_inflate(body, options.max_inflated_bytes);
      if (inflated.ok()) {
        body = std::move(inflated).value();
      } else if (success) {
        return inflated.error().wrap("undecodable gzip answer from " + url_text + ": " + inflated.error().message());
      }
    }
    inflated_bytes.fetch_add(body.size(), std::memory_order_relaxed);
    if (!success) {
      std::string reason(response.reason());
      // Falls back to the standard reason phrase for the status when the server sent none.
      if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
      // The excerpt is the first 200 bytes with trailing newlines and spaces removed, then passed
      // through printable.
      std::string excerpt = body.substr(0, 200);
      while (!excerpt.empty() && (excerpt.back() == '\n' || excerpt.back() == '\r' || excerpt.back() == ' ')) {
        excerpt.pop_back();
      }
      // Retry-After rides along as the detail, for callers that pace themselves.
      return ErrorReport(ErrorCause::HttpStatus,
                         "HTTP error " + std::to_string(status) + " " + printable(reason) + ": " + printable(excerpt), status,
                         printable(std::string(response[http::field::retry_after]).substr(0, 64)));
    }
    return body;
  }

  // A single deadline, fixed here, covers waiting for a slot and every attempt. For example, with
  // a 10 s timeout, a request that waited 4 s for a slot has 6 s left for its exchanges.
  static asio::awaitable<Result<std::string>> run(std::shared_ptr<Impl> self, std::string body) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = Clock::now() + self->options.request_timeout;
    const auto request = self->make_request(std::move(body));
    auto timed_out = [&] {
      return ErrorReport(ErrorCause::Timeout, "request timeout after " + format_duration(self->options.request_timeout) +
                                                  " to " + self->url_text);
    };
    try {
      runtime::AsyncSemaphore::Permit slot;
      {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);
        // The timer races acquire. Index 1 means the deadline passed first, and the losing acquire
        // is cancelled.
        auto got = co_await (self->slots->acquire() || timer.async_wait(kUseTuple));
        if (got.index() == 1) co_return timed_out();
        slot = std::move(std::get<0>(got));
      }
      // in_use counts requests that hold a slot. InUse lowers it on every exit, including
      // co_return and exceptions.
      const auto now_in_use = self->in_use.fetch_add(1) + 1;
      struct InUse {
        std::atomic<std::uint64_t>& count;
        ~InUse() { count.fetch_sub(1); }
      } in_use{self->in_use};
      // Raises most_in_use to now_in_use unless another request already raised it higher. A failed
      // compare_exchange_weak reloads `most`, and the condition is checked again.
      for (auto most = self->most_in_use.load(); now_in_use > most && !self->most_in_use.compare_exchange_weak(most, now_in_use);) {
      }
      // There are at most two attempts. The second happens only after a stale failure on a reused
      // connection, and it uses a fresh connection, which cannot qualify for another retry.
      for (int attempt = 0;; ++attempt) {
        // Only the first attempt may take a pooled connection; the retry after a
        // stale one goes out on a fresh connection.
        auto conn = attempt == 0 ? self->take_idle() : nullptr;
        const bool reused = conn != nullptr;
        if (reused) {
          self->reused.fetch_add(1, std::memory_order_relaxed);
        } else {
          conn = self->new_connection();
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);
        // If the exchange loses to the timer, it is cancelled and its connection is dropped with
        // conn.
        auto outcome = co_await (self->exchange(*conn, request) || timer.async_wait(kUseTuple));
        // The caller's cancellation is checked before the outcome, so a cancelled request reports
        // Cancelled rather than a timeout or transport error.
        const auto cancel = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancel != asio::cancellation_type::none) co_return ErrorReport(ErrorCause::Cancelled, "request to " + self->url_text + " cancelled");
        if (outcome.index() == 1) co_return timed_out();
        auto& ex = std::get<0>(outcome);
        if (ex.ec) {
          // `conn` is dropped here: a connection that failed is never reused.
          if (reused && attempt == 0 && stale_failure(ex)) {
            self->stale_retries.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          co_return ErrorReport(ErrorCause::Transport, self->describe_failure(ex));
        }
        // Bytes left over after a whole answer mean the connection is out of step.
        const bool keep = ex.response.keep_alive() && !ex.response.need_eof() && conn->buffer.size() == 0;
        // finish does not decide keep. A connection whose answer turns out to be a status or
        // decode error still returns to the pool when keep holds.
        auto result = self->finish(ex.response);
        if (keep) self->put_idle(std::move(conn));
        co_return result;
      }
    } catch (const boost::system::system_error& e) {
      // Covers exceptions thrown by awaited operations. An abort is reported as cancellation, and
      // any other system error as a transport failure.
      if (e.code() == asio::error::operation_aborted) {
        co_return ErrorReport(ErrorCause::Cancelled, "request to " + self->url_text + " cancelled");
      }
      co_return ErrorReport(ErrorCause::Transport, "connection error with " + self->url_text + ": " + e.code().message());
    } catch (const std::exception& e) {
      co_return ErrorReport(ErrorCause::Transport, "HTTP transport failure for " + self->url_text + ": " + e.what());
    }
  }
};

Result<std::shared_ptr<HttpTransport>> HttpTransport::create(std::string url, HttpOptions options) {
  return create(std::move(url), std::move(options), runtime::get().executor());
}

Result<std::shared_ptr<HttpTransport>> HttpTransport::create(std::string url, HttpOptions options,
                                                             asio::any_io_executor executor) {
  // An unparsable URL returns the parser's error unchanged, before anything is allocated.
  auto parsed = parse_endpoint_url(url);
  if (!parsed.ok()) return std::move(parsed).error();
  auto impl = std::make_shared<Impl>();
  impl->url_text = mask_url(url);  // only ever shown in messages
  impl->url = std::move(parsed).value();
  impl->options = std::move(options);
  impl->executor = std::move(executor);
  // A max_connections of 0 still allows one connection.
  impl->slots = runtime::AsyncSemaphore::create(std::max<std::size_t>(impl->options.max_connections, 1));
  // The URL's userinfo is sent as HTTP Basic authorization, base64-encoded, with every request.
  if (!impl->url.userinfo.empty()) impl->authorization = "Basic " + base64(impl->url.userinfo);
  if (impl->url.tls) {
    try {
      impl->tls_context.emplace(ssl::context::tls_client);
      auto& ctx = *impl->tls_context;
      // Protocol versions below TLS 1.2 are refused. extra_ca_file is trusted in addition to the
      // default verify paths, not instead of them.
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      ctx.set_default_verify_paths();
      // load_verify_file throws when the file cannot be loaded, and the catch below turns that
      // into a Transport error.
      if (!impl->options.extra_ca_file.empty()) ctx.load_verify_file(impl->options.extra_ca_file);
      ctx.set_verify_mode(ssl::verify_peer);
    } catch (const boost::system::system_error& e) {
      return ErrorReport(ErrorCause::Transport, "TLS setup for " + impl->url_text + " failed: " + e.code().message());
    }
  }
  return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

HttpTransport::~HttpTransport() = default;

asio::awaitable<Result<std::string>> HttpTransport::post(std::string body) {
  // This copy keeps Impl alive for the whole request, even if the HttpTransport is destroyed
  // meanwhile.
  auto impl = impl_;
  impl->requests.fetch_add(1, std::memory_order_relaxed);
  // The request runs on the caller's own executor. On another one, Asio forwards
  // a cancellation by posting a pointer into the spawn's state, which the request
  // may have left by the time it runs (a crash seen when race losers were
  // cancelled); on the same executor the cancellation is delivered at once.
  try {
    co_return co_await asio::co_spawn(co_await asio::this_coro::executor, Impl::run(impl, std::move(body)),
                                      asio::use_awaitable);
  } catch (const std::exception&) {
    // run already converts its own failures into results, so whatever co_spawn rethrows here is
    // reported as a cancellation.
    co_return ErrorReport(ErrorCause::Cancelled, "request to " + impl->url_text + " cancelled");
  }
}

const std::string& HttpTransport::url() const { return impl_->url_text; }
const EndpointUrl& HttpTransport::endpoint() const { return impl_->url; }

BodyBytes HttpTransport::body_bytes() const {
  // Returns the bytes as received and after inflation; for example, 1 MB on the wire and 8 MB
  // inflated means the answers compressed about 8x.
  return {impl_->wire_bytes.load(std::memory_order_relaxed), impl_->inflated_bytes.load(std::memory_order_relaxed)};
}

HttpStats HttpTransport::stats() const {
  HttpStats s;
  s.requests = impl_->requests.load();
  s.connections_opened = impl_->connections_opened.load();
  s.reused = impl_->reused.load();
  s.stale_retries = impl_->stale_retries.load();
  s.gzip_answers = impl_->gzip_answers.load();
  s.most_in_use = impl_->most_in_use.load();
  // The counters above are read without the lock, so they are not one consistent snapshot. Only
  // the idle count is taken under the mutex.
  std::lock_guard lock(impl_->mutex);
  s.idle = impl_->idle.size();
  return s;
}

}  // namespace quorvane::rpc
