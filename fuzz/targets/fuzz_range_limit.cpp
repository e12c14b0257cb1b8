// Providers' refusals of a too wide eth_getLogs, read for the range they allow.
// Input: a byte whose low three bits pick the error's cause (bit 3 and bits 4-5
// shape the number check below), eight bytes of error code (little-endian), then
// the endpoint's message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runs/range_limit.hpp"
#include "fuzz_check.hpp"

using namespace quorvane;
using runs::RangeLimitHint;
using Kind = RangeLimitHint::Kind;

namespace {

// What the reader caps every number at.
constexpr std::uint64_t kCap = std::uint64_t{1} << 62;

void check_sane(const std::optional<RangeLimitHint>& hint) {
  if (!hint) return;
  FUZZ_CHECK(hint->max_blocks <= kCap && hint->from <= kCap && hint->to <= kCap);
  switch (hint->kind) {
    case Kind::SuggestedRange:
      FUZZ_CHECK(hint->from <= hint->to);
      FUZZ_CHECK(hint->max_blocks == 0);
      break;
    case Kind::MaxBlocks:
      FUZZ_CHECK(hint->from == 0 && hint->to == 0);
      break;
    case Kind::TooManyResults:
    case Kind::TooWide:
      FUZZ_CHECK(hint->max_blocks == 0 && hint->from == 0 && hint->to == 0);
      break;
    default:
      FUZZ_CHECK(false && "no such kind");
  }
}

std::uint64_t saturating(unsigned __int128 v) { return v > kCap ? kCap : static_cast<std::uint64_t>(v); }

// A number of any length built from the message bytes, with its value capped:
// it must read as that value, alone and as both ends of a suggested range.
void check_number(std::uint8_t shape, std::string_view message) {
  if (message.empty()) return;
  const bool hex = (shape & 0x08) != 0;
  const int suffix = (shape >> 4) & 3;  // none, k, m, none
  std::string text = hex ? "0x" : "";
  unsigned __int128 value = 0;
  for (std::size_t i = 0; i < message.size() && i < 40; ++i) {
    const auto b = static_cast<std::uint8_t>(message[i]);
    const unsigned digit = hex ? b % 16 : b % 10;
    text += "0123456789abcdef"[digit];
    value = saturating(value * (hex ? 16 : 10) + digit);
  }
  if (!hex && suffix == 1) {
    text += 'k';
    value = saturating(value * 1000);
  } else if (!hex && suffix == 2) {
    text += 'm';
    value = saturating(value * 1000000);
  }
  const std::uint64_t expected = saturating(value);

  const auto limit = runs::parse_range_limit(-32602, "range 1 exceeds limit of " + text + " blocks");
  FUZZ_CHECK(limit && limit->kind == Kind::MaxBlocks && limit->max_blocks == expected);
  const auto range = runs::parse_range_limit(-32602, "query exceeds max results 20000, retry with the range " + text + "-" + text);
  FUZZ_CHECK(range && range->kind == Kind::SuggestedRange && range->from == expected && range->to == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const auto cause = static_cast<ErrorCause>(data[0] & 7);
  std::int64_t code = 0;
  std::memcpy(&code, data + 1, sizeof code);
  const std::string message(reinterpret_cast<const char*>(data + 9), size - 9);

  const auto direct = runs::parse_range_limit(code, message);
  check_sane(direct);

  // Only a JSON-RPC error object is the endpoint's refusal; the same words in an
  // HTTP body or a time-out are not.
  const ErrorReport report(cause, "eth_getLogs failed", code, message);
  const auto from_report = runs::parse_range_limit(report);
  check_sane(from_report);
  if (from_report) FUZZ_CHECK(cause == ErrorCause::JsonRpc && from_report == direct);
  // Wrapping keeps the origin, and with it the reading.
  FUZZ_CHECK(runs::parse_range_limit(report.wrap("range 1-2")) == from_report);
  FUZZ_CHECK(!runs::parse_range_limit(ErrorReport(message)));

  check_number(data[0], message);
  return 0;
}
