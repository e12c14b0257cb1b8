/*
 * Maps protocol names to their Swap topic and log decoder, and drops swap records that fail the
 * configuration's filters. The filters run as router, volume, whitelist, then blacklist, and the
 * first test that fails decides.
 */
#include "stream_protocols.hpp"

#include "chain/address.hpp"
#include "protocols/uniswap_v2.hpp"
#include "protocols/uniswap_v3.hpp"

namespace quorvane::stream {
namespace {

bool listed(const std::vector<std::string>& list, const std::optional<std::string>& address) {
  // An absent address is never listed. So a record without tx_to fails a router filter, and one
  // with neither token address fails a whitelist, but a blacklist keeps it.
  if (!address) return false;
  for (const auto& entry : list) {
    if (chain::equals_ignore_ascii_case(entry, *address)) return true;
  }
  return false;
}

// Fixed: the configured volume value itself plays no part.
constexpr double kDustAmount = 0.001;

}  // namespace

std::optional<ProtocolEntry> find_protocol(std::string_view name) {
  if (name == protocols::uniswap_v2::kProtocol) {
    return ProtocolEntry{protocols::uniswap_v2::kProtocol, &protocols::uniswap_v2::event_signature_hash(),
                         &protocols::uniswap_v2::extract_swaps};
  }
  if (name == protocols::uniswap_v3::kProtocol) {
    return ProtocolEntry{protocols::uniswap_v3::kProtocol, &protocols::uniswap_v3::event_signature_hash(),
                         &protocols::uniswap_v3::extract_swaps};
  }
  return std::nullopt;
}

bool keep_record(const QuorvaneConfig& config, const SwapEvent& r) {
  if (config.routers && !listed(*config.routers, r.tx_to)) return false;
  // A record is dropped only when both amounts are known and both are under the dust amount:
  // 0.0005 sold for 5.0 bought stays.
  if (config.volume_filter && r.token_bought_amount && r.token_sold_amount && *r.token_bought_amount < kDustAmount &&
      *r.token_sold_amount < kDustAmount) {
    return false;
  }
  if (config.token_whitelist && !listed(*config.token_whitelist, r.token0_address) &&
      !listed(*config.token_whitelist, r.token1_address)) {
    return false;
  }
  if (config.token_blacklist &&
      (listed(*config.token_blacklist, r.token0_address) || listed(*config.token_blacklist, r.token1_address))) {
    return false;
  }
  return true;
}

std::vector<SwapEvent> apply_filters(const QuorvaneConfig& config, std::vector<SwapEvent> records) {
  std::vector<SwapEvent> kept;
  kept.reserve(records.size());
  // records arrives by value, so kept entries are moved out rather than copied.
  for (auto& r : records) {
    if (keep_record(config, r)) kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace quorvane::stream
