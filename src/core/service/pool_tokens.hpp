#pragma once
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "chain/bytes.hpp"
#include "error.hpp"
#include "endpoints/rpc_orchestrator.hpp"

namespace quorvane::service {

// token0() and token1() of a Uniswap V2 pair or V3 pool, both calls at once.
boost::asio::awaitable<Result<std::pair<chain::Address, chain::Address>>> lookup_pool_tokens(
    rpc::RpcOrchestrator orchestrator, chain::Address pool);

}  // namespace quorvane::service
