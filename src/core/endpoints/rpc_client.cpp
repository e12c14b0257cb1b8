#include "endpoints/rpc_client.hpp"

namespace quorvane::rpc {

asio::awaitable<Result<chain::Bytes>> RpcClient::call(chain::Address to, chain::Bytes data) const {
  auto orchestrator_copy = orchestrator;
  // Each attempt sends its own copy of the call data.
  auto loop = execute_with_retry(
      retry_policy, [orchestrator_copy, to, data]() { return orchestrator_copy.call(to, data); },
      [orchestrator_copy](const ErrorReport& e) { return orchestrator_copy.is_permanent(e); });
  co_return co_await std::move(loop);
}

}  // namespace quorvane::rpc
