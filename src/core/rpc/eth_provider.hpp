#pragma once
// One endpoint's JSON-RPC connection as the provider pool uses it. Failures carry
// the client's error text; the pool wraps it with the endpoint and the operation.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "chain/types.hpp"
#include "error.hpp"

namespace quorvane::rpc {

namespace asio = boost::asio;

class EthProvider {
 public:
  virtual ~EthProvider() = default;

  // Chain-id and block-number queries and contract calls may travel in one
  // Multicall3 batch; the other requests are sent as they are.
  virtual asio::awaitable<Result<std::uint64_t>> chain_id() = 0;
  virtual asio::awaitable<Result<std::uint64_t>> block_number() = 0;
  virtual asio::awaitable<Result<std::optional<chain::Block>>> block_by_number(std::uint64_t number) = 0;
  virtual asio::awaitable<Result<std::optional<chain::Transaction>>> transaction_by_hash(chain::Hash32 hash) = 0;
  // eth_call with `to` and `input` only, at the latest block or at `block`.
  virtual asio::awaitable<Result<chain::Bytes>> call(chain::Address to, chain::Bytes data,
                                                      std::optional<std::uint64_t> block = std::nullopt) = 0;
  virtual asio::awaitable<Result<std::vector<chain::Log>>> get_logs(chain::LogFilter filter) = 0;
};

using EthProviderPtr = std::shared_ptr<EthProvider>;

}  // namespace quorvane::rpc
