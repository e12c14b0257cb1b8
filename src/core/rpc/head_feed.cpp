// WebSocket is Beast's too: this file and the HTTP transport are the only ones
// that include it.
#include "rpc/head_feed.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>

#include "logging.hpp"
#include "rpc/endpoint_url.hpp"
#include "rpc/log_json.hpp"

namespace quorvane::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;

bool is_websocket_url(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("ws://") || starts("wss://");
}

namespace {

// as_tuple makes every awaited operation hand back its error code in a tuple instead of throwing,
// so each failure below is checked by value.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Cap for the reconnect pause in run: the pauses grow 1, 2, 4, 8 and 16 seconds, then stay at 30
// seconds for every later attempt.
constexpr std::chrono::seconds kLongestBackoff{30};

// The head a newHeads notification announces, if it is one.
std::optional<std::uint64_t> announced_head(std::string_view text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto* params = value.as_object().if_contains("params");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  const auto* result = params->as_object().if_contains("result");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const auto* number = result->as_object().if_contains("number");
  if (number == nullptr) return std::nullopt;
  auto parsed = quantity_from_json(*number);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

// Runs on the executor it shares with the follower. The atomics let head(), live() and announced()
// be read from anywhere. signal_, close_ and the streams are used only by coroutines on that
// executor.
class Feed final : public HeadFeed, public std::enable_shared_from_this<Feed> {
 public:
  Feed(std::string url, std::chrono::nanoseconds timeout, asio::any_io_executor executor)
      : url_(std::move(url)), timeout_(timeout), executor_(executor), signal_(executor) {
    // signal_ never expires by itself. Waiters in wait() wake only when a new head or stop()
    // cancels it.
    signal_.expires_at(asio::steady_timer::time_point::max());
  }

  // This must be called after the object is owned by a shared_ptr, as start does, because
  // shared_from_this cannot work inside the constructor. The spawned loop holds that pointer,
  // which keeps the feed alive until the loop ends.
  void begin() { asio::co_spawn(executor_, run(shared_from_this()), asio::detached); }

  asio::awaitable<void> wait(std::uint64_t seen, std::chrono::nanoseconds limit) override {
    using namespace asio::experimental::awaitable_operators;
    // If a head above `seen` is already known, the call returns at once without creating a timer.
    if (head_.load() > seen) co_return;
    asio::steady_timer deadline(executor_, limit);
    // Whichever operation completes first cancels the other. A new head, stop() and the deadline
    // all end the wait in the same way, so the caller rereads head() to learn what happened.
    co_await (signal_.async_wait(kUseTuple) || deadline.async_wait(kUseTuple));
  }
  std::uint64_t head() const override { return head_.load(); }
  bool live() const override { return live_.load(); }
  std::uint64_t announced() const override { return announced_.load(); }
  // stopped_ is set at once from any thread. Closing the socket and waking waiters are posted to
  // the executor, so they run where the session runs. The close makes the pending read fail, the
  // session returns, and run sees stopped_ and exits.
  void stop() override {
    stopped_.store(true);
    asio::post(executor_, [self = shared_from_this()] {
      if (self->close_) self->close_();
      self->signal_.cancel();
    });
  }

 private:
  // The backoff resets to 1 second only when the last session received at least one head. A
  // session that fails before any head keeps doubling it.
  static asio::awaitable<void> run(std::shared_ptr<Feed> self) {
    std::chrono::seconds backoff{1};
    while (!self->stopped_.load()) {
      const auto before = self->announced_.load();
      co_await self->session();
      self->live_.store(false);
      // close_ refers to the stream of the session that has just ended, so it is cleared before
      // stop() could call it.
      self->close_ = nullptr;
      if (self->stopped_.load()) break;
      if (self->announced_.load() > before) backoff = std::chrono::seconds(1);
      asio::steady_timer pause(self->executor_, backoff);
      co_await pause.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, kLongestBackoff);
    }
  }

  // One connection: connect, subscribe, read heads until it ends.
  asio::awaitable<void> session() {
    auto parsed = parse_endpoint_url(std::string(url_.rfind("wss", 0) == 0 || url_.rfind("WSS", 0) == 0 ? "https" : "http") +
                                     url_.substr(url_.find(':')));
    if (!parsed.ok()) {
      log::stream().warn("[Bulk] {}: not a usable WebSocket URL ({})", mask_url(url_), parsed.error().message());
      // A URL that fails to parse would fail on every retry as well, so the feed stops for good
      // instead of reconnecting.
      stopped_.store(true);
      co_return;
    }
    const auto& url = *parsed;
    tcp::resolver resolver(executor_);
    auto [rerr, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kUseTuple);
    if (rerr) co_return say_down(rerr.message());
    if (url.tls) {
      ssl::context context(ssl::context::tls_client);
      context.set_default_verify_paths();
      context.set_verify_mode(ssl::verify_peer);
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(executor_, context);
      // timeout_ bounds the TCP connect and the TLS handshake. subscribe clears this deadline once
      // the stream is up.
      beast::get_lowest_layer(ws).expires_after(timeout_);
      auto [cerr, _] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kUseTuple);
      if (cerr) co_return say_down(cerr.message());
      // SNI is set only for host names; a numeric address is not sent as a server name.
      if (!url.ip_literal()) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str());
      // The certificate must also match the host, beyond verifying its chain.
      ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
      auto [herr] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kUseTuple);
      if (herr) co_return say_down(herr.message());
      co_await subscribe(ws, url);
    } else {
      websocket::stream<beast::tcp_stream> ws(executor_);
      beast::get_lowest_layer(ws).expires_after(timeout_);
      auto [cerr, _] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kUseTuple);
      if (cerr) co_return say_down(cerr.message());
      co_await subscribe(ws, url);
    }
  }

  template <typename Ws>
  asio::awaitable<void> subscribe(Ws& ws, const EndpointUrl& url) {
    // From here on, the WebSocket layer's own timeouts apply. The handshake gets timeout_
    // truncated to whole seconds plus one, so a timeout of 2.5 s gives 3 s.
    beast::get_lowest_layer(ws).expires_never();
    auto options = websocket::stream_base::timeout::suggested(beast::role_type::client);
    options.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(timeout_) + std::chrono::seconds(1);
    ws.set_option(options);
    auto [herr] = co_await ws.async_handshake(url.host_header(), url.target, kUseTuple);
    if (herr) co_return say_down(herr.message());
    // This works only while subscribe runs, because ws lives in session's frame. stop() reaches it
    // through the executor, and run clears it after the session ends.
    close_ = [&ws] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    };
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["newHeads"]})";
    auto [werr, written] = co_await ws.async_write(asio::buffer(request), kUseTuple);
    if (werr) co_return say_down(werr.message());
    beast::flat_buffer buffer;
    bool confirmed = false;
    while (!stopped_.load()) {
      buffer.clear();
      auto [err, n] = co_await ws.async_read(buffer, kUseTuple);
      if (err) co_return say_down(err.message());
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      // Until the subscription is confirmed, each message is first checked as its answer. A
      // message with neither result nor error falls through to the head check below.
      if (!confirmed) {
        // The subscription's answer: an id, or an error (no subscriptions here).
        boost::system::error_code ec;
        auto value = json::parse(text, ec);
        if (!ec && value.is_object() && value.as_object().contains("error")) {
          co_return say_down("eth_subscribe refused: " + json::serialize(value.as_object().at("error")).substr(0, 200));
        }
        if (!ec && value.is_object() && value.as_object().contains("result")) {
          confirmed = true;
          live_.store(true);
          log::stream().info("[Bulk] {}: new heads pushed over WebSocket", mask_url(url_));
          continue;
        }
      }
      if (auto number = announced_head(text)) {
        // Every notification is counted, even one whose number does not raise the head. run
        // compares this count to decide whether the session made progress.
        announced_.fetch_add(1);
        // head_ only grows. A notification for block 99 that arrives after block 100 leaves head()
        // at 100.
        if (*number > head_.load()) head_.store(*number);
        // Cancelling wakes every current waiter. Resetting the expiry to the far future makes
        // later waits block until the next head.
        signal_.cancel();
        signal_.expires_at(asio::steady_timer::time_point::max());
      }
    }
  }

  // Nothing is logged once the feed is stopped, so the disconnect caused by stop() is not reported
  // as an outage.
  void say_down(const std::string& why) {
    if (!stopped_.load()) log::stream().info("[Bulk] {}: WebSocket down ({}); polling meanwhile", mask_url(url_), why);
  }

  std::string url_;
  std::chrono::nanoseconds timeout_;
  asio::any_io_executor executor_;
  asio::steady_timer signal_;
  std::function<void()> close_;
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> announced_{0};
  std::atomic<bool> live_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace

// make_shared is required, because begin() calls shared_from_this.
std::shared_ptr<HeadFeed> HeadFeed::start(std::string url, std::chrono::nanoseconds timeout,
                                          asio::any_io_executor executor) {
  auto feed = std::make_shared<Feed>(std::move(url), timeout, std::move(executor));
  feed->begin();
  return feed;
}

}  // namespace quorvane::rpc
