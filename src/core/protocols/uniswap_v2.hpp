#pragma once
// Uniswap V2 pair Swap events, the pool-token lookup both protocols share, and the
// conversion of raw amounts into decimal amounts.
#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "chain/types.hpp"
#include "error.hpp"
#include "rpc/rpc_orchestrator.hpp"
#include "swap_event.hpp"

namespace quorvane::protocols::uniswap_v2 {

inline constexpr const char* kProtocol = "uniswap_v2";

const chain::Hash32& event_signature_hash();

// One record per log that decodes, in input order; other logs are skipped silently.
std::vector<SwapEvent> extract_swaps(const std::vector<chain::Log>& logs);

// Fills token_bought_amount / token_sold_amount where raw amount, token address
// and the matching decimals are known.
void calculate_decimal_amounts(std::vector<SwapEvent>& events);

// token0() and token1() of a V2 pair or V3 pool.
boost::asio::awaitable<Result<std::pair<chain::Address, chain::Address>>> get_pool_tokens(
    rpc::RpcOrchestrator orchestrator, chain::Address pool);

}  // namespace quorvane::protocols::uniswap_v2
