/*
 * Builds the two errors that mark an endpoint's answer as not to be believed, and decides whether
 * an error answer means the endpoint lacks a method altogether.
 */
#include "endpoints/answer_checks.hpp"

#include <string>

#include "chain/address.hpp"

namespace quorvane::endpoints {

ErrorReport head_below(std::uint64_t head, std::uint64_t block) {
  return ErrorReport(ErrorCause::Unavailable, "the endpoint's head block " + std::to_string(head) +
                                                  " is below the requested block " + std::to_string(block));
}

ErrorReport unconfirmed_nothing(std::string_view url) {
  return ErrorReport(ErrorCause::Unavailable,
                     "an empty answer from " + std::string(url) + " was not confirmed by another endpoint");
}

bool lacks_method(const ErrorReport& error) {
  const auto& origin = error.origin();
  // Only a JSON-RPC error from the endpoint itself can say so; transport, HTTP and timeout
  // failures return false.
  if (!origin || origin->cause != ErrorCause::JsonRpc) return false;
  // -32601 is the JSON-RPC standard's method-not-found code.
  if (origin->code == -32601) return true;
  // Providers word it their own way, often under a generic code.
  const std::string m = chain::ascii_lower(std::string_view(origin->detail).substr(0, 256));
  // Only the first 256 characters are lowered and searched, and a phrase counts only when "method"
  // also appears, so "block not found" alone is not taken as a missing method.
  const bool about_method = m.find("method") != std::string::npos;
  for (const char* says : {"not found", "not supported", "unsupported", "not available", "does not exist", "not allowed",
                           "not whitelisted", "disabled"}) {
    if (about_method && m.find(says) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvane::endpoints
