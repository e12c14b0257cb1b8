#pragma once
// Where a pool comes from, checked both ways: the pool names its factory
// (factory()), and that factory names the pool back for the pool's own tokens
// (getPair(token0, token1) for a V2 pair, getPool(token0, token1, fee) for a V3
// pool). Any contract can emit Swap logs and answer token0(), token1() and
// factory() as it likes; only the factory's answer ties a pool to it.
#include <cstdint>
#include <optional>

#include "chain/bytes.hpp"
#include "rpc/multicall.hpp"
#include "swaps/swap_row.hpp"

namespace quorvane::facts {

// The kinds of Swap event a pool emitted: each has its own check.
struct PoolKinds {
  bool v2 = false;
  bool v3 = false;
};

rpc::multicall::Call factory_call(const chain::Address& pool);
rpc::multicall::Call fee_call(const chain::Address& pool);
rpc::multicall::Call get_pair_call(const chain::Address& factory, const chain::Address& token0,
                                   const chain::Address& token1);
rpc::multicall::Call get_pool_call(const chain::Address& factory, const chain::Address& token0,
                                   const chain::Address& token1, std::uint32_t fee);

// An address return value as the ABI writes one (twelve zero bytes first), not
// the zero address; nothing for anything else.
std::optional<chain::Address> read_strict_address(const std::optional<chain::Bytes>& data);
// A uint24 return value (a V3 pool's fee).
std::optional<std::uint32_t> read_fee(const std::optional<chain::Bytes>& data);

// The factory confirmed for a pool's V2 and V3 Swap events, each absent where
// the check failed, reverted or was not made (`checked`).
struct PoolOrigin {
  PoolKinds checked;
  std::optional<chain::Address> v2_factory;
  std::optional<chain::Address> v3_factory;

  // The confirmed factory of a row of `protocol`, or null.
  const chain::Address* factory_for(swaps::Protocol protocol) const;
};

// The verdict on `pool` from the answers: `claimed` what its factory() said,
// `pair_answer` / `pool_answer` what that factory's getPair / getPool said
// (nothing where not asked or reverted).
PoolOrigin judge_origin(const chain::Address& pool, PoolKinds kinds, const std::optional<chain::Address>& claimed,
                        const std::optional<chain::Bytes>& pair_answer, const std::optional<chain::Bytes>& pool_answer);

}  // namespace quorvane::facts
