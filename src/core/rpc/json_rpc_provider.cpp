/*
 * Implements the EthProvider calls for one endpoint. Creating a provider from a URL builds an
 * HttpTransport with the timeout and CA file, then a JSON-RPC client and a call batcher over it,
 * and keeps the URL so that its secrets can be scrubbed from failures. chain_id, block_number and
 * calls at "latest" go through the batcher. Blocks, transactions, pinned calls and logs go through
 * the client and are decoded from the answer. Every failure passes through scrub_secrets whenever
 * a URL is known.
 */
#include "json_rpc_provider.hpp"

#include "chain/hex.hpp"
#include "log_json.hpp"

namespace quorvane::rpc {
namespace {

template <typename T>
Result<T> without_secrets(Result<T> result, const std::string& url) {
  // A provider built over a given transport has an empty URL, so its errors pass through
  // unchanged.
  if (result.ok() || url.empty()) return result;
  return scrub_secrets(result.error(), url);
}

}  // namespace

Result<std::shared_ptr<JsonRpcProvider>> JsonRpcProvider::create(std::string_view url, ProviderOptions options) {
  HttpOptions http;
  http.request_timeout = options.request_timeout;
  http.extra_ca_file = options.extra_ca_file;
  auto transport = HttpTransport::create(std::string(url), std::move(http));
  if (!transport.ok()) return std::move(transport).error();
  // The transport-taking create does the wiring; only this path then records the URL.
  auto provider = create(TransportPtr(std::move(transport).value()), std::move(options));
  provider->secret_url_ = std::string(url);
  return provider;
}

std::shared_ptr<JsonRpcProvider> JsonRpcProvider::create(TransportPtr transport, ProviderOptions options) {
  auto client = std::make_shared<JsonRpcClient>(std::move(transport));
  BatcherOptions batching;
  // Only the batching window comes from the options; the batcher's other settings stay at their
  // defaults.
  batching.window = options.call_batch_wait;
  auto batcher = CallBatcher::create(client, batching);
  // The constructor is private, so make_shared cannot reach it and `new` is used.
  return std::shared_ptr<JsonRpcProvider>(new JsonRpcProvider(std::move(client), std::move(batcher)));
}

// Each copies the URL before its first suspension: the provider may be let go
// of while a request is out.

asio::awaitable<Result<std::uint64_t>> JsonRpcProvider::chain_id() {
  const std::string url = secret_url_;
  auto answer = co_await batcher_->chain_id();
  co_return without_secrets(std::move(answer), url);
}

asio::awaitable<Result<std::uint64_t>> JsonRpcProvider::block_number() {
  const std::string url = secret_url_;
  auto answer = co_await batcher_->block_number();
  co_return without_secrets(std::move(answer), url);
}

asio::awaitable<Result<std::optional<chain::Block>>> JsonRpcProvider::block_by_number(std::uint64_t number) {
  const std::string url = secret_url_;
  boost::json::array params{boost::json::value(chain::to_quantity(number)), boost::json::value(false)};
  auto answer = co_await client_->request("eth_getBlockByNumber", std::move(params));
  // Transport and JSON-RPC failures are scrubbed here, and decode failures below by
  // without_secrets.
  if (!answer.ok()) co_return scrub_secrets(answer.error(), url);
  co_return without_secrets(block_from_json(answer.value()), url);
}

asio::awaitable<Result<std::optional<chain::Transaction>>> JsonRpcProvider::transaction_by_hash(chain::Hash32 hash) {
  const std::string url = secret_url_;
  boost::json::array params{boost::json::value(chain::to_hex(hash))};
  auto answer = co_await client_->request("eth_getTransactionByHash", std::move(params));
  if (!answer.ok()) co_return scrub_secrets(answer.error(), url);
  co_return without_secrets(transaction_from_json(answer.value()), url);
}

asio::awaitable<Result<chain::Bytes>> JsonRpcProvider::call(chain::Address to, chain::Bytes data,
                                                            std::optional<std::uint64_t> block) {
  const std::string url = secret_url_;
  if (!block) {
    // Calls with no block are handed to the batcher and may share one aggregate3 request with
    // others.
    auto batched = co_await batcher_->call(to, std::move(data));
    co_return without_secrets(std::move(batched), url);
  }
  // A call pinned to a block does not share an aggregate3 at "latest".
  auto answer = co_await client_->request("eth_call", eth_call_params(to, data, block));
  if (!answer.ok()) co_return scrub_secrets(answer.error(), url);
  co_return without_secrets(bytes_from_json(answer.value()), url);
}

asio::awaitable<Result<std::vector<chain::Log>>> JsonRpcProvider::get_logs(chain::LogFilter filter) {
  const std::string url = secret_url_;
  // One id serves both the request text and the answer check, so logs_from_answer can refuse an
  // answer meant for another request.
  const std::uint64_t id = client_->next_id();
  auto answer = co_await client_->request_text("eth_getLogs", log_filter_params(filter), id);
  if (!answer.ok()) co_return scrub_secrets(answer.error(), url);
  co_return without_secrets(logs_from_answer(answer.value(), id), url);
}

}  // namespace quorvane::rpc
