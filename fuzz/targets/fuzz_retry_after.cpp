// Retry-After header values and the overload reading of an HTTP 429/503 that
// carries one: however hostile the header, the wait is between none and a day.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoints/pacing.hpp"
#include "fuzz_check.hpp"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

void check_wait(const std::optional<std::chrono::nanoseconds>& wait) {
  if (wait) FUZZ_CHECK(*wait >= 0ns && *wait <= std::chrono::nanoseconds(24h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto wait = endpoints::parse_retry_after(text);
  check_wait(wait);

  std::string_view trimmed = text;
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(' '), trimmed.size()));
  trimmed.remove_suffix(trimmed.size() - (trimmed.find_last_not_of(' ') + 1));
  // Anything but digits and a point (an HTTP date, a negative number) is not read.
  if (trimmed.find_first_not_of("0123456789.") != std::string_view::npos) FUZZ_CHECK(!wait);
  // Whole seconds read exactly, capped at a day.
  if (!trimmed.empty() && trimmed.size() <= 32 && trimmed.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    for (const char c : trimmed) seconds = std::min<std::uint64_t>(seconds * 10 + static_cast<std::uint64_t>(c - '0'), 86400);
    FUZZ_CHECK(wait && *wait == std::chrono::nanoseconds(std::chrono::seconds(seconds)));
  }

  // The transport leaves the header in the detail of a 429 or 503.
  for (const std::int64_t status : {429, 503}) {
    const auto sign = endpoints::classify_overload(ErrorReport(ErrorCause::HttpStatus, "HTTP error", status, text));
    FUZZ_CHECK(sign.overloaded);
    check_wait(sign.retry_after);
    FUZZ_CHECK(sign.retry_after == (text.empty() ? std::nullopt : wait));
  }
  // A JSON-RPC error says nothing about how long to wait, whatever its words.
  const auto rpc = endpoints::classify_overload(ErrorReport(ErrorCause::JsonRpc, "rate limited", 429, text));
  FUZZ_CHECK(rpc.overloaded && !rpc.retry_after);
  return 0;
}
