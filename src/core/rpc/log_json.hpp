#pragma once
// Chain records from JSON-RPC answers and eth_getLogs parameters, without I/O.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/types.hpp"
#include "error.hpp"

namespace quorvane::rpc {

// One log object. `address`, `topics` and `data` are required; `blockNumber`,
// `transactionHash` and `logIndex` stay absent when missing or null (pending logs).
Result<chain::Log> log_from_json(const boost::json::value& value);

// A JSON array of logs, as eth_getLogs answers it: every log must also carry its
// `blockNumber`, `transactionHash` and `logIndex`, or the whole answer is refused
// (cause Decode).
Result<std::vector<chain::Log>> logs_from_json(const boost::json::value& value);

// A whole eth_getLogs answer text straight to records: the fast path for large
// answers (one arena for the parsed document, no per-field copies).
Result<std::vector<chain::Log>> logs_from_answer(std::string_view body,
                                                 std::optional<std::uint64_t> expected_id = std::nullopt);

// eth_getBlockByNumber's result: null gives an absent block.
Result<std::optional<chain::Block>> block_from_json(const boost::json::value& value);

// eth_getTransactionByHash's result: null gives an absent transaction; `to` is
// absent (missing or null) for a contract creation.
Result<std::optional<chain::Transaction>> transaction_from_json(const boost::json::value& value);

// The eth_getLogs params: [{"fromBlock", "toBlock", "address"?, "topics"?: [[t0, ...]]}].
boost::json::array log_filter_params(const chain::LogFilter& filter);

// eth_call params: [{"to", "input"}, "latest" or the block number].
boost::json::array eth_call_params(const chain::Address& to, chain::ByteView data,
                                   std::optional<std::uint64_t> block = std::nullopt);

// Results of eth_call (hex bytes) and of eth_chainId / eth_blockNumber (a quantity).
Result<chain::Bytes> bytes_from_json(const boost::json::value& value);
Result<std::uint64_t> quantity_from_json(const boost::json::value& value);

}  // namespace quorvane::rpc
