/*
 * Picks how a stream fetches a chunk's logs from its configuration, then runs that fetch under the
 * orchestrator's retry policy and stops early on errors judged permanent.
 */
#include "log_fetch.hpp"

#include "endpoints/rpc_retry_service.hpp"

namespace quorvane::stream {

LogRetrieval retrieval_for(const QuorvaneConfig& config) {
  // Without log sharding the Racing retrieval applies whatever provider_strategy says. With
  // sharding, the Shard strategy selects provider-assigned shards and any other strategy selects
  // plain sharding.
  if (!config.shard_logs) return LogRetrieval::Racing;
  return config.provider_strategy == ProviderStrategy::Shard ? LogRetrieval::ProviderAssigned : LogRetrieval::Sharded;
}

boost::asio::awaitable<Result<std::vector<chain::Log>>> fetch_chunk_logs(rpc::RpcOrchestrator orchestrator,
                                                                          chain::LogFilter filter,
                                                                          LogRetrieval retrieval) {
  // Each retry runs this again with its own copies of the orchestrator and filter; Racing leaves
  // the switch and falls through to plain get_logs.
  auto attempt = [orchestrator, filter, retrieval]() {
    switch (retrieval) {
      case LogRetrieval::Sharded: return orchestrator.get_logs_sharded(filter);
      case LogRetrieval::ProviderAssigned: return orchestrator.get_logs_provider_assigned_shards(filter);
      case LogRetrieval::Racing: break;
    }
    return orchestrator.get_logs(filter);
  };
  // Besides address-required errors, anything the orchestrator reports as permanent ends the
  // retries at once.
  auto permanent = [orchestrator](const ErrorReport& e) {
    return rpc::requires_address(e) || orchestrator.is_permanent(e);
  };
  auto loop = rpc::execute_with_retry(rpc::RpcRetryPolicy::orchestrator(), std::move(attempt), std::move(permanent));
  co_return co_await std::move(loop);
}

}  // namespace quorvane::stream
