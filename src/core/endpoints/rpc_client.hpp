#pragma once
// The provider pool paired with a longer retry policy, for token metadata calls.
#include "endpoints/rpc_orchestrator.hpp"
#include "endpoints/rpc_retry_service.hpp"

namespace quorvane::rpc {

struct RpcClient {
  RpcOrchestrator orchestrator;
  RpcRetryPolicy retry_policy = RpcRetryPolicy::token_calls();

  asio::awaitable<Result<chain::Bytes>> call(chain::Address to, chain::Bytes data) const;
};

}  // namespace quorvane::rpc
