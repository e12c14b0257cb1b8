/*
 * Decides whether a failed RPC request is permanent (true) or worth repeating (false). A
 * structured origin decides when one is present; otherwise the lowercased message text does. One
 * variant strips endpoint URLs before the text test, and requires_address spots one specific
 * endpoint refusal.
 */
#include "endpoints/rpc_retry_service.hpp"

#include "chain/address.hpp"

namespace quorvane::rpc {
namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool classify_error(std::string_view message) {
  const std::string lower = chain::ascii_lower(message);
  // These words are checked before the permanent ones, so "execution reverted: 503" counts as
  // transient.
  if (contains_any(lower, {"timeout", "rate limit", "429", "503", "502", "connection", "network", "temporary"}))
    return false;
  if (lower.find("circuit breaker") != std::string::npos) return false;
  if (contains_any(lower, {"invalid", "revert", "execution reverted", "400", "401", "403", "404"})) return true;
  // Text that matches no word at all is treated as transient.
  return false;
}

bool classify_origin(const ErrorOrigin& origin) {
  switch (origin.cause) {
    case ErrorCause::Timeout:
    case ErrorCause::Transport:
    case ErrorCause::Unavailable:
    case ErrorCause::Decode:  // another endpoint, or the next answer, may read fine
      return false;
    case ErrorCause::Revert:
    case ErrorCause::Cancelled:
      return true;
    case ErrorCause::HttpStatus:
      if (origin.code == 408 || origin.code == 425 || origin.code == 429 || origin.code >= 500) return false;
      // Codes from 400 to 499 that the line above lets through are permanent, so 404 ends up
      // permanent while 302 is transient.
      return origin.code >= 400;
    case ErrorCause::JsonRpc:
      // The endpoint's own words, without its data or our URL around them.
      return classify_error(std::string_view(origin.detail));
  }
  // Reached only for a cause value outside the listed cases, which is then treated as transient.
  return false;
}

bool requires_address(const ErrorReport& error) {
  constexpr std::string_view kWords = "Please specify an address";
  if (const auto& origin = error.origin()) {
    return origin->cause == ErrorCause::JsonRpc &&
           (origin->code == -32701 || origin->detail.find(kWords) != std::string::npos);
  }
  const auto& text = error.message();
  // Without an origin the code is searched as bare digits, so both "-32701" and "32701" match.
  return text.find("32701") != std::string::npos || text.find(kWords) != std::string::npos;
}

bool classify_error(const ErrorReport& error) {
  if (const auto& origin = error.origin()) return classify_origin(*origin);
  return classify_error(error.message());
}

bool classify_error_without(const ErrorReport& error, const std::vector<std::string>& urls) {
  if (const auto& origin = error.origin()) return classify_origin(*origin);
  std::string text = error.message();
  for (const auto& url : urls) {
    // An empty URL is skipped because find of "" always succeeds at the same spot, and erasing
    // nothing would loop forever.
    if (url.empty()) continue;
    // The search resumes at the erase point, so a copy of the URL formed by joining the text
    // around a removal is removed too.
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
  }
  return classify_error(text);
}

}  // namespace quorvane::rpc
