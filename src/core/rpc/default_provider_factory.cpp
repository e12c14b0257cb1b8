#include "rpc_orchestrator.hpp"

namespace quorvane::rpc {

// Replaced by the JSON-RPC connection once it lands.
ProviderFactory default_provider_factory() {
  return [](const std::string&, const QuorvaneConfig&) -> Result<EthProviderPtr> {
    return ErrorReport("no JSON-RPC transport available");
  };
}

}  // namespace quorvane::rpc
