/*
 * Implements the out-of-line parts of the error values: cause names for metrics, wrapping a report
 * in an outer message, rendering the whole chain, and prefixing a QuorvaneError with its kind.
 */
#include "error.hpp"

namespace quorvane {

std::string_view cause_name(ErrorCause cause) {
  switch (cause) {
    case ErrorCause::Timeout: return "timeout";
    case ErrorCause::Transport: return "transport";
    case ErrorCause::HttpStatus: return "http_status";
    case ErrorCause::JsonRpc: return "json_rpc";
    case ErrorCause::Revert: return "revert";
    case ErrorCause::Decode: return "decode";
    case ErrorCause::Cancelled: return "cancelled";
    case ErrorCause::Unavailable: return "unavailable";
  }
  // Reached only for a value outside the named enumerators; the switch covers all eight.
  return "other";
}
// Ties kErrorCauseCount to the last enumerator, so a cause added after Unavailable without
// updating the count fails to compile.
static_assert(static_cast<std::size_t>(ErrorCause::Unavailable) + 1 == kErrorCauseCount);

ErrorReport ErrorReport::wrap(std::string outer) const {
  ErrorReport wrapped(std::move(outer));
  wrapped.origin_ = origin_;
  wrapped.causes_.reserve(causes_.size() + 1);
  // The old message goes first, then the old causes, outermost to innermost. Wrapping report "b"
  // (causes ["c"]) in "a" gives message "a" and causes ["b", "c"], so full_text is "a: b: c".
  wrapped.causes_.push_back(message_);
  wrapped.causes_.insert(wrapped.causes_.end(), causes_.begin(), causes_.end());
  return wrapped;
}

std::string ErrorReport::full_text() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string QuorvaneError::display() const {
  const char* prefix = "";
  switch (kind_) {
    case ErrorKind::InvalidAddress: prefix = "Invalid address: "; break;
    case ErrorKind::Rpc: prefix = "RPC error: "; break;
    case ErrorKind::Protocol: prefix = "Protocol error: "; break;
    case ErrorKind::Config: prefix = "Configuration error: "; break;
    case ErrorKind::Parsing: prefix = "Parsing error: "; break;
    case ErrorKind::Stream: prefix = "Stream error: "; break;
  }
  // Only the outermost message is used; the causes are left out.
  return prefix + report_.message();
}

}  // namespace quorvane
