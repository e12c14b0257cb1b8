/*
 * Gives the orchestrator its default way to build a provider per URL: a JSON-RPC provider taking
 * only the batching wait and request timeout from the endpoint settings, with a failed creation
 * returning its error.
 */
#include "rpc/json_rpc_provider.hpp"
#include "endpoints/rpc_orchestrator.hpp"

namespace quorvane::rpc {

ProviderFactory default_provider_factory() {
  return [](const std::string& url, const EndpointSettings& config) -> Result<EthProviderPtr> {
    ProviderOptions options;
    options.call_batch_wait = config.call_batch_wait;
    options.request_timeout = config.request_timeout;
    auto provider = JsonRpcProvider::create(url, options);
    if (!provider.ok()) return std::move(provider).error();
    return EthProviderPtr(std::move(provider).value());
  };
}

}  // namespace quorvane::rpc
