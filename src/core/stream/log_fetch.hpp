#pragma once
#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "chain/types.hpp"
#include "config.hpp"
#include "error.hpp"
#include "endpoints/rpc_orchestrator.hpp"

namespace quorvane::stream {

enum class LogRetrieval { Racing, Sharded, ProviderAssigned };

// The retrieval a stream's configuration asks for.
LogRetrieval retrieval_for(const QuorvaneConfig& config);

// One chunk's logs for one protocol, repeated under the orchestrator's retry policy
// so that a passing endpoint fault does not leave a silent gap in a stream; an
// address-required refusal is fixed and not repeated.
boost::asio::awaitable<Result<std::vector<chain::Log>>> fetch_chunk_logs(rpc::RpcOrchestrator orchestrator,
                                                                          chain::LogFilter filter,
                                                                          LogRetrieval retrieval);

}  // namespace quorvane::stream
