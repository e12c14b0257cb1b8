/*
 * Derives topic 0 of each Swap and Initialize event by hashing its signature text once: each
 * accessor keeps a function-local static, initialised on first call and returned by reference on
 * every later call.
 */
#include "topics.hpp"

#include "keccak.hpp"

namespace quorvane::chain {

const Hash32& uniswap_v2_swap_topic() {
  static const Hash32 topic = keccak256(std::string_view(kUniswapV2SwapSignature));
  return topic;
}

const Hash32& uniswap_v3_swap_topic() {
  static const Hash32 topic = keccak256(std::string_view(kUniswapV3SwapSignature));
  return topic;
}

const Hash32& uniswap_v4_swap_topic() {
  static const Hash32 topic = keccak256(std::string_view(kUniswapV4SwapSignature));
  return topic;
}

const Hash32& uniswap_v4_initialize_topic() {
  static const Hash32 topic = keccak256(std::string_view(kUniswapV4InitializeSignature));
  return topic;
}

}  // namespace quorvane::chain
