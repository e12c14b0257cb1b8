#pragma once
// Reading a provider's refusal of a too wide eth_getLogs: what it allows, so the
// range can be split the way the provider wants instead of failing.
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace quorvane::runs {

struct RangeLimitHint {
  enum class Kind : std::uint8_t {
    TooManyResults,  // too many logs: the block count that would do is unknown
    MaxBlocks,       // at most `max_blocks` blocks per request
    SuggestedRange,  // the provider names a range [from, to] that will do
    TooWide,         // too wide, no number given
  };
  Kind kind = Kind::TooWide;
  std::uint64_t max_blocks = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  bool operator==(const RangeLimitHint&) const = default;
};

// The hint in a JSON-RPC error (code and the endpoint's message), or nothing when
// the error is not a range refusal.
std::optional<RangeLimitHint> parse_range_limit(std::int64_t code, std::string_view message);
// The same for an error report whose origin is a JSON-RPC error object.
std::optional<RangeLimitHint> parse_range_limit(const ErrorReport& error);

}  // namespace quorvane::runs
