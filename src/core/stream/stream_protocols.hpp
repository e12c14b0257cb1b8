#pragma once
// The protocol names streams accept, with the Swap topic and decoder of each.
#include <optional>
#include <string_view>
#include <vector>

#include "chain/types.hpp"
#include "config.hpp"
#include "swap_event.hpp"

namespace quorvane::stream {

struct ProtocolEntry {
  const char* name;
  const chain::Hash32* topic;
  std::vector<SwapEvent> (*extract_swaps)(const std::vector<chain::Log>&);
};

// Exact, case-sensitive names; anything else is unknown.
std::optional<ProtocolEntry> find_protocol(std::string_view name);

// Whether a record stays in a stream under the configuration's router, volume and
// token-list filters (address comparisons ignore ASCII letter case).
bool keep_record(const QuorvaneConfig& config, const SwapEvent& record);
std::vector<SwapEvent> apply_filters(const QuorvaneConfig& config, std::vector<SwapEvent> records);

}  // namespace quorvane::stream
