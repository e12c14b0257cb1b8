#pragma once
// One endpoint's provider connection: HTTP(S) transport, JSON-RPC client and
// call batching behind the EthProvider interface.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "call_batcher.hpp"
#include "eth_provider.hpp"
#include "http_transport.hpp"
#include "json_rpc_client.hpp"

namespace quorvane::rpc {

struct ProviderOptions {
  std::chrono::nanoseconds call_batch_wait = std::chrono::milliseconds(10);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // PEM certificates trusted besides the system store; empty for none.
  std::string extra_ca_file;
};

class JsonRpcProvider final : public EthProvider {
 public:
  // Fails with the URL parser's text for a URL that does not parse. Its failures
  // carry the endpoint's own words with the URL's secrets taken out
  // (scrub_secrets): a provider may repeat the key it was given.
  static Result<std::shared_ptr<JsonRpcProvider>> create(std::string_view url, ProviderOptions options = {});
  // Over any transport (tests put in-process fakes here).
  static std::shared_ptr<JsonRpcProvider> create(TransportPtr transport, ProviderOptions options = {});

  asio::awaitable<Result<std::uint64_t>> chain_id() override;
  asio::awaitable<Result<std::uint64_t>> block_number() override;
  asio::awaitable<Result<std::optional<chain::Block>>> block_by_number(std::uint64_t number) override;
  asio::awaitable<Result<std::optional<chain::Transaction>>> transaction_by_hash(chain::Hash32 hash) override;
  asio::awaitable<Result<chain::Bytes>> call(chain::Address to, chain::Bytes data,
                                             std::optional<std::uint64_t> block = std::nullopt) override;
  asio::awaitable<Result<std::vector<chain::Log>>> get_logs(chain::LogFilter filter) override;

  const std::string& url() const { return client_->transport()->url(); }
  const std::shared_ptr<JsonRpcClient>& client() const { return client_; }
  const std::shared_ptr<CallBatcher>& batcher() const { return batcher_; }
  // The HTTP transport, when the provider was created from a URL.
  std::shared_ptr<HttpTransport> http() const { return std::dynamic_pointer_cast<HttpTransport>(client_->transport()); }

 private:
  JsonRpcProvider(std::shared_ptr<JsonRpcClient> client, std::shared_ptr<CallBatcher> batcher)
      : client_(std::move(client)), batcher_(std::move(batcher)) {}

  std::shared_ptr<JsonRpcClient> client_;
  std::shared_ptr<CallBatcher> batcher_;
  // The URL as configured, keys and all: only to find them in failures, never
  // shown. Empty over a given transport.
  std::string secret_url_;
};

}  // namespace quorvane::rpc
