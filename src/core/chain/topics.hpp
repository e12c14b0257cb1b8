#pragma once
#include "bytes.hpp"

namespace quorvane::chain {

inline constexpr const char* kUniswapV2SwapSignature = "Swap(address,uint256,uint256,uint256,uint256,address)";
inline constexpr const char* kUniswapV3SwapSignature = "Swap(address,address,int256,int256,uint160,uint128,int24)";
// V4: every pool lives in one PoolManager and is named by its id, the hash of its key.
inline constexpr const char* kUniswapV4SwapSignature = "Swap(bytes32,address,int128,int128,uint160,uint128,int24,uint24)";
inline constexpr const char* kUniswapV4InitializeSignature =
    "Initialize(bytes32,address,address,uint24,int24,address,uint160,int24)";

// Topic 0 of each protocol's Swap event, derived once from its signature text.
const Hash32& uniswap_v2_swap_topic();
const Hash32& uniswap_v3_swap_topic();
const Hash32& uniswap_v4_swap_topic();
const Hash32& uniswap_v4_initialize_topic();

}  // namespace quorvane::chain
