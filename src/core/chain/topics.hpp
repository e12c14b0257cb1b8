#pragma once
#include "bytes.hpp"

namespace quorvane::chain {

inline constexpr const char* kUniswapV2SwapSignature = "Swap(address,uint256,uint256,uint256,uint256,address)";
inline constexpr const char* kUniswapV3SwapSignature = "Swap(address,address,int256,int256,uint160,uint128,int24)";

// Topic 0 of each protocol's Swap event, derived once from its signature text.
const Hash32& uniswap_v2_swap_topic();
const Hash32& uniswap_v3_swap_topic();

}  // namespace quorvane::chain
