/*
 * Reads a pool contract's two token addresses by issuing two parameterless calls through the
 * orchestrator, awaited together, then decoding the first 32-byte word of each answer into an
 * address. A failed call is wrapped with its label and a too-short answer becomes a decode error,
 * checked in the order token0 then token1.
 */
#include "pool_tokens.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>

#include "chain/abi.hpp"
#include "chain/address.hpp"

namespace quorvane::service {

boost::asio::awaitable<Result<std::pair<chain::Address, chain::Address>>> lookup_pool_tokens(
    rpc::RpcOrchestrator orchestrator, chain::Address pool) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both calls at once, so they can share one batch.
  auto call0 = orchestrator.call(pool, chain::selector_call(0x0dfe1681));
  auto call1 = orchestrator.call(pool, chain::selector_call(0xd21220a7));
  // The && operator runs both calls and yields both results once each has finished.
  auto both = std::move(call0) && std::move(call1);
  auto [token0, token1] = co_await std::move(both);
  if (!token0.ok()) co_return token0.error().wrap("Failed to call token0: " + token0.error().message());
  if (!token1.ok()) co_return token1.error().wrap("Failed to call token1: " + token1.error().message());
  const auto word0 = chain::abi_word(*token0, 0);
  if (!word0) co_return ErrorReport(ErrorCause::Decode, "Failed to decode token0: answer of " + std::to_string(token0->size()) + " bytes is shorter than one word");
  const auto word1 = chain::abi_word(*token1, 0);
  if (!word1) co_return ErrorReport(ErrorCause::Decode, "Failed to decode token1: answer of " + std::to_string(token1->size()) + " bytes is shorter than one word");
  co_return std::make_pair(chain::address_from_word(*word0), chain::address_from_word(*word1));
}

}  // namespace quorvane::service
