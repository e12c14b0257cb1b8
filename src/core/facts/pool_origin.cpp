/*
 * Checks a pool's claimed factory both ways with contract calls. factory_call and fee_call ask the
 * pool; then get_pair_call or get_pool_call ask the claimed factory for the pool of the pool's own
 * tokens (and fee). judge_origin records that factory for each Swap kind only when the factory's
 * answer names this very pool. The read_ helpers decode return data strictly, so a malformed or
 * reverted answer counts as no answer.
 */
#include "facts/pool_origin.hpp"

#include <algorithm>

#include "chain/abi.hpp"
#include "chain/address.hpp"

namespace quorvane::facts {
namespace {

namespace mc = rpc::multicall;

constexpr std::uint32_t kFactorySelector = 0xc45a0155;  // factory()
constexpr std::uint32_t kFeeSelector = 0xddca3f43;      // fee()
constexpr std::uint32_t kGetPairSelector = 0xe6a43905;  // getPair(address,address)
constexpr std::uint32_t kGetPoolSelector = 0x1698ee82;  // getPool(address,address,uint24)

void append_address(chain::Bytes& out, const chain::Address& a) {
  out.insert(out.end(), 12, 0);
  out.insert(out.end(), a.begin(), a.end());
}

// Left-pads v to one ABI word, 28 zero bytes and then four bytes big-endian, so a fee of 500 adds
// 00 00 01 F4.
void append_uint(chain::Bytes& out, std::uint32_t v) {
  out.insert(out.end(), 28, 0);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

mc::Call factory_call(const chain::Address& pool) { return {pool, chain::selector_call(kFactorySelector)}; }
mc::Call fee_call(const chain::Address& pool) { return {pool, chain::selector_call(kFeeSelector)}; }

mc::Call get_pair_call(const chain::Address& factory, const chain::Address& token0, const chain::Address& token1) {
  mc::Call call{factory, chain::selector_call(kGetPairSelector)};
  append_address(call.data, token0);
  append_address(call.data, token1);
  return call;
}

mc::Call get_pool_call(const chain::Address& factory, const chain::Address& token0, const chain::Address& token1,
                       std::uint32_t fee) {
  mc::Call call{factory, chain::selector_call(kGetPoolSelector)};
  append_address(call.data, token0);
  append_address(call.data, token1);
  append_uint(call.data, fee);
  return call;
}

std::optional<chain::Address> read_strict_address(const std::optional<chain::Bytes>& data) {
  if (!data) return std::nullopt;
  const auto word = chain::abi_word(*data, 0);
  if (!word) return std::nullopt;
  if (std::any_of(word->begin(), word->begin() + 12, [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  const auto address = chain::address_from_word(*word);
  // A zero address is refused as well, so a zero answer from the factory cannot confirm a pool.
  if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return address;
}

std::optional<std::uint32_t> read_fee(const std::optional<chain::Bytes>& data) {
  if (!data) return std::nullopt;
  const auto word = chain::abi_word(*data, 0);
  if (!word) return std::nullopt;
  // A uint24 leaves the first 29 of the word's 32 bytes zero; any other word is no fee.
  if (std::any_of(word->begin(), word->begin() + 29, [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  return static_cast<std::uint32_t>((*word)[29]) << 16 | static_cast<std::uint32_t>((*word)[30]) << 8 | (*word)[31];
}

const chain::Address* PoolOrigin::factory_for(swaps::Protocol protocol) const {
  const std::optional<chain::Address>* factory = nullptr;
  switch (protocol) {
    case swaps::Protocol::UniswapV2: factory = &v2_factory; break;
    case swaps::Protocol::UniswapV3: factory = &v3_factory; break;
    case swaps::Protocol::UniswapV4: break;  // a V4 pool's origin is its PoolManager, known from its key
  }
  // Null for V4 and for a kind whose factory was not confirmed.
  return factory != nullptr && *factory ? &**factory : nullptr;
}

PoolOrigin judge_origin(const chain::Address& pool, PoolKinds kinds, const std::optional<chain::Address>& claimed,
                        const std::optional<chain::Bytes>& pair_answer, const std::optional<chain::Bytes>& pool_answer) {
  PoolOrigin origin;
  origin.checked = kinds;
  // A contract naming itself as its own factory vouches for nothing.
  if (!claimed || *claimed == pool) return origin;
  // Each kind is confirmed on its own, and only when the factory's answer is exactly this pool; an
  // absent or malformed answer compares unequal and leaves that factory empty.
  if (kinds.v2 && read_strict_address(pair_answer) == pool) origin.v2_factory = *claimed;
  if (kinds.v3 && read_strict_address(pool_answer) == pool) origin.v3_factory = *claimed;
  return origin;
}

}  // namespace quorvane::facts
