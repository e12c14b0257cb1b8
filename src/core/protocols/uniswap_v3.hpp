#pragma once
// Uniswap V3 pool Swap events and the signed-amount rule for trade direction.
#include <map>
#include <vector>

#include "chain/types.hpp"
#include "token_metadata_record.hpp"
#include "swap_event.hpp"

namespace quorvane::protocols::uniswap_v3 {

inline constexpr const char* kProtocol = "uniswap_v3";

const chain::Hash32& event_signature_hash();

std::vector<SwapEvent> extract_swaps(const std::vector<chain::Log>& logs);

// Sets bought/sold token addresses (and symbols found in `token_infos`) from the
// signed amounts of records whose token addresses are known.
void enrich_trade_direction(std::vector<SwapEvent>& events,
                            const std::map<chain::Address, service::TokenMetadata>& token_infos);

}  // namespace quorvane::protocols::uniswap_v3
