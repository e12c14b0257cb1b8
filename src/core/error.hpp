#pragma once
// Errors are values below the Python boundary: every fallible operation returns a
// Result<T>. RPC-level failures carry an ErrorReport whose text grows by wrapping;
// the service layer and the stream entries speak QuorvaneError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

// What went wrong, as known where the error arose. Decisions (retry, scoring,
// fallbacks) switch on it instead of reading message text, which embeds URLs and
// endpoint data that can spell anything.
enum class ErrorCause : std::uint8_t {
  Timeout,      // a deadline passed
  Transport,    // connection, TLS or HTTP framing failure
  HttpStatus,   // a non-2xx answer; code = the status
  JsonRpc,      // a JSON-RPC error object; code = its code, detail = its message
  Revert,       // the call reverted on chain
  Decode,       // an answer that does not read as what was asked for
  Cancelled,    // the caller gave up on the request
  Unavailable,  // refused before sending (open breaker, no provider)
};
inline constexpr std::size_t kErrorCauseCount = 8;
// Lower-case names, as metrics and counters show them ("timeout", "http_status", ...).
std::string_view cause_name(ErrorCause cause);

struct ErrorOrigin {
  ErrorCause cause;
  std::int64_t code = 0;
  std::string detail;  // the endpoint's own message for JsonRpc
};

// A message with the chain of messages it wrapped. Only the outermost message is
// shown to users; the causes are for logs. The origin, when known, travels through
// every wrap.
class ErrorReport {
 public:
  ErrorReport() = default;
  explicit ErrorReport(std::string message) : message_(std::move(message)) {}
  ErrorReport(ErrorCause cause, std::string message, std::int64_t code = 0, std::string detail = {})
      : message_(std::move(message)), origin_(ErrorOrigin{cause, code, std::move(detail)}) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::optional<ErrorOrigin>& origin() const { return origin_; }
  bool is(ErrorCause cause) const { return origin_ && origin_->cause == cause; }

  // A new report whose message is `outer`; this report becomes its first cause.
  ErrorReport wrap(std::string outer) const;
  // "outer: cause: cause ..." for debug output.
  std::string full_text() const;
  // The same report with its message and every cause passed through `edit`. The
  // origin stays as it is: decisions read it, and it is never shown.
  template <typename Edit>
  ErrorReport with_texts(Edit&& edit) const {
    ErrorReport edited(edit(message_));
    edited.origin_ = origin_;
    edited.causes_.reserve(causes_.size());
    for (const auto& cause : causes_) edited.causes_.push_back(edit(cause));
    return edited;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<ErrorOrigin> origin_;
};

enum class ErrorKind { InvalidAddress, Rpc, Protocol, Config, Parsing, Stream };

class QuorvaneError {
 public:
  // An empty Rpc error; exists so that containers can hold errors they fill later.
  QuorvaneError() : kind_(ErrorKind::Rpc) {}
  static QuorvaneError invalid_address(std::string payload) { return {ErrorKind::InvalidAddress, ErrorReport(std::move(payload))}; }
  static QuorvaneError rpc(ErrorReport report) { return {ErrorKind::Rpc, std::move(report)}; }
  static QuorvaneError rpc(std::string message) { return {ErrorKind::Rpc, ErrorReport(std::move(message))}; }
  static QuorvaneError protocol(std::string payload) { return {ErrorKind::Protocol, ErrorReport(std::move(payload))}; }
  static QuorvaneError config(std::string payload) { return {ErrorKind::Config, ErrorReport(std::move(payload))}; }
  static QuorvaneError parsing(std::string payload) { return {ErrorKind::Parsing, ErrorReport(std::move(payload))}; }
  static QuorvaneError stream(std::string payload) { return {ErrorKind::Stream, ErrorReport(std::move(payload))}; }

  ErrorKind kind() const { return kind_; }
  const ErrorReport& report() const { return report_; }
  // The message a Python exception of this kind carries: the payload, or for the
  // Rpc kind the report's outermost message.
  const std::string& message() const { return report_.message(); }
  // "{kind prefix}: {message}", used in log lines and in messages built from errors.
  std::string display() const;

 private:
  QuorvaneError(ErrorKind kind, ErrorReport report) : kind_(kind), report_(std::move(report)) {}
  ErrorKind kind_;
  ErrorReport report_;
};

// Either a value or an error. Small on purpose: std::expected needs C++23.
template <typename T, typename E = ErrorReport>
class Result {
 public:
  // An empty error; exists so that asio can hold results it has not filled yet.
  Result() requires std::is_default_constructible_v<E> : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <typename T>
using QResult = Result<T, QuorvaneError>;

inline Result<Unit> ok_unit() { return Unit{}; }

}  // namespace quorvane
