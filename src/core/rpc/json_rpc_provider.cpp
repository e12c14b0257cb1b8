#include "json_rpc_provider.hpp"

#include "chain/hex.hpp"
#include "log_json.hpp"

namespace quorvane::rpc {

Result<std::shared_ptr<JsonRpcProvider>> JsonRpcProvider::create(std::string_view url, ProviderOptions options) {
  HttpOptions http;
  http.request_timeout = options.request_timeout;
  http.extra_ca_file = options.extra_ca_file;
  auto transport = HttpTransport::create(std::string(url), std::move(http));
  if (!transport.ok()) return std::move(transport).error();
  return create(TransportPtr(std::move(transport).value()), std::move(options));
}

std::shared_ptr<JsonRpcProvider> JsonRpcProvider::create(TransportPtr transport, ProviderOptions options) {
  auto client = std::make_shared<JsonRpcClient>(std::move(transport));
  BatcherOptions batching;
  batching.window = options.call_batch_wait;
  auto batcher = CallBatcher::create(client, batching);
  return std::shared_ptr<JsonRpcProvider>(new JsonRpcProvider(std::move(client), std::move(batcher)));
}

asio::awaitable<Result<std::uint64_t>> JsonRpcProvider::chain_id() { co_return co_await batcher_->chain_id(); }

asio::awaitable<Result<std::uint64_t>> JsonRpcProvider::block_number() {
  co_return co_await batcher_->block_number();
}

asio::awaitable<Result<std::optional<chain::Block>>> JsonRpcProvider::block_by_number(std::uint64_t number) {
  boost::json::array params{boost::json::value(chain::to_quantity(number)), boost::json::value(false)};
  auto answer = co_await client_->request("eth_getBlockByNumber", std::move(params));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return block_from_json(answer.value());
}

asio::awaitable<Result<std::optional<chain::Transaction>>> JsonRpcProvider::transaction_by_hash(chain::Hash32 hash) {
  boost::json::array params{boost::json::value(chain::to_hex(hash))};
  auto answer = co_await client_->request("eth_getTransactionByHash", std::move(params));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return transaction_from_json(answer.value());
}

asio::awaitable<Result<chain::Bytes>> JsonRpcProvider::call(chain::Address to, chain::Bytes data,
                                                            std::optional<std::uint64_t> block) {
  if (!block) co_return co_await batcher_->call(to, std::move(data));
  // A call pinned to a block does not share an aggregate3 at "latest".
  auto answer = co_await client_->request("eth_call", eth_call_params(to, data, block));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return bytes_from_json(answer.value());
}

asio::awaitable<Result<std::vector<chain::Log>>> JsonRpcProvider::get_logs(chain::LogFilter filter) {
  const std::uint64_t id = client_->next_id();
  auto answer = co_await client_->request_text("eth_getLogs", log_filter_params(filter), id);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return logs_from_answer(answer.value(), id);
}

}  // namespace quorvane::rpc
