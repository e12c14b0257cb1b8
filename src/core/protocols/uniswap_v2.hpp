#pragma once
// Uniswap V2 pair Swap events and the conversion of raw amounts into decimal
// amounts. Pure decoding: no I/O.
#include <vector>

#include "chain/types.hpp"
#include "swap_event.hpp"

namespace quorvane::protocols::uniswap_v2 {

inline constexpr const char* kProtocol = "uniswap_v2";

const chain::Hash32& event_signature_hash();

// One record per log that decodes, in input order; other logs are skipped silently.
std::vector<SwapEvent> extract_swaps(const std::vector<chain::Log>& logs);

// Fills token_bought_amount / token_sold_amount where raw amount, token address
// and the matching decimals are known.
void calculate_decimal_amounts(std::vector<SwapEvent>& events);

}  // namespace quorvane::protocols::uniswap_v2
