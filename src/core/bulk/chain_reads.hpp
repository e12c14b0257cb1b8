#pragma once
// What the bulk path reads besides logs, as calls and answers without I/O: blocks
// with their transactions, and contract reads (pool tokens, token metadata, the
// price feed) bundled through Multicall3.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/batch_codec.hpp"
#include "chain/bytes.hpp"
#include "error.hpp"
#include "rpc/multicall.hpp"
#include "runs/delivered_chain.hpp"
#include "swaps/row_facts.hpp"

namespace quorvane::bulk {

using swaps::BlockInfo;
using swaps::TxParties;

// eth_getBlockByNumber(n, true).
rpc::RpcCall block_call(std::uint64_t number);
// Its result; null (an unknown block) gives nothing. A block whose number is not
// the one asked for is an error: it would date other blocks' swaps.
Result<std::optional<BlockInfo>> parse_block(const boost::json::value& result, std::uint64_t number);

// eth_getBlockByNumber(n, false): the header and transaction hashes.
rpc::RpcCall header_call(std::uint64_t number);
// Its number, hash and parent; null (no such block) gives nothing. Another
// block than asked for, or one without its hashes, is an error.
Result<std::optional<runs::BlockHeader>> parse_header(const boost::json::value& result, std::uint64_t number);
// eth_getBlockByNumber(tag, false), for a tag such as "finalized", and its
// answer (whichever block it names).
rpc::RpcCall tagged_header_call(std::string_view tag);
Result<std::optional<runs::BlockHeader>> parse_tagged_header(const boost::json::value& result, std::string_view tag);

// About how many bytes the transaction objects of a whole block answer took.
std::size_t transactions_bytes(const boost::json::value& result);

// How many transactions a block answer lists (objects or hashes); nothing when
// it lists none as an array.
std::optional<std::size_t> transaction_count(const boost::json::value& result);

// A transaction as read on its own or from a receipt: its parties, where it was
// included, and about how many bytes its JSON took (for choosing how to read).
struct SeenTransaction {
  TxParties parties;
  std::uint64_t block = 0;
  std::optional<chain::Hash32> block_hash;
  std::size_t bytes = 0;
};

// eth_getTransactionByHash(hash).
rpc::RpcCall transaction_call(const chain::Hash32& hash);
// Its result: null (unknown) gives nothing; another transaction than asked
// for, or one without its sender or block, is an error.
Result<std::optional<SeenTransaction>> parse_transaction(const boost::json::value& result, const chain::Hash32& hash);

// eth_getBlockReceipts(n).
rpc::RpcCall receipts_call(std::uint64_t number);
// Its result: the parties of every receipt; null (unknown block) gives
// nothing. A receipt of another block, or without its hash or sender, is an error.
Result<std::optional<std::vector<SeenTransaction>>> parse_receipts(const boost::json::value& result, std::uint64_t number);

// eth_call of Multicall3's aggregate3 over `calls` at `block`.
rpc::RpcCall aggregate_call(const std::vector<rpc::multicall::Call>& calls, std::uint64_t block);
// eth_call of one contract call at `block`.
rpc::RpcCall direct_call(const rpc::multicall::Call& call, std::uint64_t block);
// The return data of each call of an aggregate3 answer (nothing for a failed
// call), or an error when the answer is not aggregate3's.
Result<std::vector<std::optional<chain::Bytes>>> parse_aggregate(const boost::json::value& result, std::size_t calls);
// A direct eth_call's return data; nothing when the call reverted; the error
// when it could not be made or its answer does not read.
Result<std::optional<chain::Bytes>> parse_direct(const Result<boost::json::value>& result);

// Contract calls by selector.
rpc::multicall::Call token0_call(const chain::Address& pool);
rpc::multicall::Call token1_call(const chain::Address& pool);
rpc::multicall::Call symbol_call(const chain::Address& token);
rpc::multicall::Call decimals_call(const chain::Address& token);
rpc::multicall::Call latest_round_call(const chain::Address& feed);

// An address return value (the last 20 bytes of the first word).
std::optional<chain::Address> read_address(const std::optional<chain::Bytes>& data);
struct RoundData {
  __int128 answer = 0;  // 0 when outside 128 bits
  std::uint64_t updated_at = 0;
};
// latestRoundData(): (roundId, answer, startedAt, updatedAt, answeredInRound).
std::optional<RoundData> read_round(const std::optional<chain::Bytes>& data);

}  // namespace quorvane::bulk
