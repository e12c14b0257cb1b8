/*
 * Builds the JSON-RPC calls the bulk path makes besides log queries and turns their answers into
 * typed values, without doing any I/O. Each read is a pair: a *_call function that names the
 * method and its params, usually with a Keep list so that only the fields read get decoded, and a
 * parse_* function that checks the answer belongs to the block or transaction asked for. A null
 * answer becomes an empty optional, not an error. A malformed or mismatched answer becomes a
 * Decode error. Contract reads are built as Multicall3 sub-calls and sent bundled through
 * aggregate_call or alone through direct_call. Their return data is decoded by read_address and
 * read_round.
 */
#include "bulk/chain_reads.hpp"


#include "chain/abi.hpp"
#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "facts/token_reading.hpp"
#include "rpc/log_json.hpp"

namespace quorvane::bulk {
namespace {

namespace json = boost::json;
namespace mc = rpc::multicall;

// The calldata comes from the 32-bit selector alone, with no arguments.
mc::Call selector(const chain::Address& target, std::uint32_t sel) { return {target, chain::selector_call(sel)}; }

// A missing field, a non-string value such as a JSON number or null, or text that parse_quantity
// rejects all give nothing, so each caller decides whether absence is an error.
std::optional<std::uint64_t> quantity(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return chain::parse_quantity(v->get_string());
}

// Succeeds only for a string that from_hex_exact accepts as exactly N bytes, so a 20-byte value
// can never pass as a 32-byte hash.
template <std::size_t N>
bool fixed_hex(const json::object& obj, std::string_view key, std::array<std::uint8_t, N>& out) {
  const auto* v = obj.if_contains(key);
  return v != nullptr && v->is_string() && chain::from_hex_exact(v->get_string(), out);
}

// About how many bytes an object's JSON text took: as the decoder measured it
// before cutting the object down, or from what is left.
std::size_t approx_bytes(const json::object& obj) {
  // The measured size is used only when it is stored as an unsigned integer; otherwise the size is
  // estimated from the fields that remain.
  if (const auto* n = obj.if_contains(rpc::kTextBytes); n != nullptr && n->is_uint64()) return n->get_uint64();
  return rpc::approx_text_bytes(obj);
}

// What the reads below look at: the rest of a transaction, receipt or block is
// never built.
const rpc::Keep kParties{{{"hash"}, {"transactionHash"}, {"from"}, {"to"}, {"blockNumber"}, {"blockHash"}}};
const rpc::Keep kListedParties{{{"hash"}, {"from"}, {"to"}}};
// Shared by block_call and header_call; parse_block and read_header between them read only these
// fields.
const rpc::Keep kBlock{{{"number"}, {"timestamp"}, {"hash"}, {"parentHash"}, {"transactions", &kListedParties}}};

// The parties and place of a transaction or receipt object; `what` names it in errors.
Result<SeenTransaction> read_seen(const json::object& obj, const std::string& what) {
  SeenTransaction seen;
  // Receipts name the transaction hash transactionHash while transaction objects name it hash, so
  // whichever key is present decides which one is read.
  const auto* hash_key = obj.if_contains("transactionHash") != nullptr ? "transactionHash" : "hash";
  if (!fixed_hex(obj, hash_key, seen.parties.hash)) return ErrorReport(ErrorCause::Decode, what + " has no readable hash");
  if (!fixed_hex(obj, "from", seen.parties.from)) return ErrorReport(ErrorCause::Decode, what + " has no readable sender");
  chain::Address to{};
  // A recipient that is absent or null, as for a contract creation, leaves `to` empty; only a
  // recipient that is present but not a readable 20-byte address is an error.
  if (fixed_hex(obj, "to", to)) {
    seen.parties.to = to;
  } else if (const auto* v = obj.if_contains("to"); v != nullptr && !v->is_null()) {
    return ErrorReport(ErrorCause::Decode, what + " has an unreadable recipient");
  }
  // The block number is required, while the block hash below is kept only when it is readable.
  const auto n = quantity(obj, "blockNumber");
  if (!n) return ErrorReport(ErrorCause::Decode, what + " names no block");
  seen.block = *n;
  chain::Hash32 block_hash{};
  if (fixed_hex(obj, "blockHash", block_hash)) seen.block_hash = block_hash;
  seen.bytes = approx_bytes(obj);
  return seen;
}

}  // namespace

// Bare hash strings are not objects and add nothing, and a missing or non-array list gives 0.
// Example: three transaction objects measured at about 500 bytes each give about 1500.
std::size_t transactions_bytes(const json::value& result) {
  std::size_t n = 0;
  const auto* obj = result.if_object();
  const auto* txs = obj != nullptr ? obj->if_contains("transactions") : nullptr;
  if (txs == nullptr || !txs->is_array()) return 0;
  for (const auto& tx : txs->get_array()) {
    if (const auto* t = tx.if_object()) n += approx_bytes(*t);
  }
  return n;
}

// Unlike transactions_bytes, this counts entries of either kind. Nothing (rather than 0) marks an
// answer with no transaction array, so an empty block still gives 0.
std::optional<std::size_t> transaction_count(const json::value& result) {
  const auto* obj = result.if_object();
  if (obj == nullptr) return std::nullopt;
  const auto* txs = obj->if_contains("transactions");
  if (txs == nullptr || !txs->is_array()) return std::nullopt;
  return txs->get_array().size();
}

rpc::RpcCall transaction_call(const chain::Hash32& hash) {
  return {"eth_getTransactionByHash", json::array{chain::to_hex(hash)}, &kParties};
}

Result<std::optional<SeenTransaction>> parse_transaction(const json::value& result, const chain::Hash32& hash) {
  if (result.is_null()) return std::optional<SeenTransaction>();
  const std::string what = "transaction " + chain::to_hex(hash);
  const auto* obj = result.if_object();
  if (obj == nullptr) return ErrorReport(ErrorCause::Decode, what + " is not an object");
  auto seen = read_seen(*obj, what);
  if (!seen.ok()) return std::move(seen).error();
  // The hashes are compared as bytes, so the letter case of the hex in the answer does not matter.
  if (seen->parties.hash != hash) return ErrorReport(ErrorCause::Decode, "asked for " + what + ", the answer is another");
  return std::optional<SeenTransaction>(std::move(seen).value());
}

rpc::RpcCall receipts_call(std::uint64_t number) {
  return {"eth_getBlockReceipts", json::array{chain::to_quantity(number)}, &kParties};
}

Result<std::optional<std::vector<SeenTransaction>>> parse_receipts(const json::value& result, std::uint64_t number) {
  using Out = std::optional<std::vector<SeenTransaction>>;
  if (result.is_null()) return Out();
  const std::string block = "block " + std::to_string(number);
  const auto* list = result.if_array();
  if (list == nullptr) return ErrorReport(ErrorCause::Decode, "the receipts of " + block + " are not a list");
  std::vector<SeenTransaction> out;
  out.reserve(list->size());
  // One unreadable receipt fails the whole block, so a caller never gets a list with receipts
  // silently missing.
  for (const auto& item : *list) {
    const auto* obj = item.if_object();
    if (obj == nullptr) return ErrorReport(ErrorCause::Decode, "a receipt of " + block + " is not an object");
    auto seen = read_seen(*obj, "a receipt of " + block);
    if (!seen.ok()) return std::move(seen).error();
    // Every receipt must name `number`; a receipt from any other block ends the read with an
    // error.
    if (seen->block != number) {
      return ErrorReport(ErrorCause::Decode, "asked for the receipts of " + block + ", the answer holds another block's");
    }
    out.push_back(std::move(seen).value());
  }
  return Out(std::move(out));
}

rpc::RpcCall block_call(std::uint64_t number) {
  // The true flag asks for full transaction objects, so that parse_block can read each sender and
  // recipient.
  return {"eth_getBlockByNumber", json::array{chain::to_quantity(number), true}, &kBlock};
}

Result<std::optional<BlockInfo>> parse_block(const json::value& result, std::uint64_t number) {
  if (result.is_null()) return std::optional<BlockInfo>();
  const auto* obj = result.if_object();
  if (obj == nullptr) return ErrorReport(ErrorCause::Decode, "block " + std::to_string(number) + " is not an object");
  const auto n = quantity(*obj, "number");
  const auto ts = quantity(*obj, "timestamp");
  // A missing number is treated like a wrong one, because either way the answer cannot be tied to
  // the block asked for.
  if (!n || *n != number) {
    return ErrorReport(ErrorCause::Decode, "asked for block " + std::to_string(number) + ", the answer is another block");
  }
  // The timestamp is stored as int64_t, so a value above INT64_MAX is refused rather than wrapped
  // to a negative time.
  if (!ts || *ts > static_cast<std::uint64_t>(INT64_MAX)) {
    return ErrorReport(ErrorCause::Decode, "block " + std::to_string(number) + " has no readable timestamp");
  }
  BlockInfo block;
  block.number = number;
  block.timestamp = static_cast<std::int64_t>(*ts);
  chain::Hash32 hash{};
  // The hash and parent hash are kept only when readable, unlike read_header, which requires both.
  if (fixed_hex(*obj, "hash", hash)) block.hash = hash;
  if (fixed_hex(*obj, "parentHash", hash)) block.parent_hash = hash;
  if (const auto* txs = obj->if_contains("transactions"); txs != nullptr && txs->is_array()) {
    block.transactions.reserve(txs->get_array().size());
    for (const auto& tx : txs->get_array()) {
      const auto* t = tx.if_object();
      if (t == nullptr) continue;  // hashes only: no parties to read
      TxParties parties;
      // A transaction object without a readable hash or sender is skipped rather than failing the
      // block, unlike in read_seen.
      if (!fixed_hex(*t, "hash", parties.hash) || !fixed_hex(*t, "from", parties.from)) continue;
      chain::Address to{};
      if (fixed_hex(*t, "to", to)) parties.to = to;
      block.transactions.push_back(parties);
    }
  }
  // Orders the list by hash bytes, not by position in the block; rows later find their transaction
  // by its hash.
  std::sort(block.transactions.begin(), block.transactions.end(),
            [](const TxParties& a, const TxParties& b) { return a.hash < b.hash; });
  return std::optional<BlockInfo>(std::move(block));
}

rpc::RpcCall header_call(std::uint64_t number) {
  // The false flag returns transaction hashes only, and the header fields are all that read_header
  // needs.
  return {"eth_getBlockByNumber", json::array{chain::to_quantity(number), false}, &kBlock};
}

rpc::RpcCall tagged_header_call(std::string_view tag) {
  // The tag goes as a JSON string in the block position, so any tag the node accepts can be asked
  // for.
  return {"eth_getBlockByNumber", json::array{json::string(tag), false}};
}

namespace {
// A header answer; `number`, when given, is the block it must be.
Result<std::optional<runs::BlockHeader>> read_header(const json::value& result, std::optional<std::uint64_t> number,
                                                     const std::string& what) {
  if (result.is_null()) return std::optional<runs::BlockHeader>();
  const auto* obj = result.if_object();
  if (obj == nullptr) return ErrorReport(ErrorCause::Decode, what + " is not an object");
  const auto n = quantity(*obj, "number");
  // With no expected number, as for a tagged read, any number is accepted, but it must still be
  // present and readable.
  if (!n || (number && *n != *number)) {
    return ErrorReport(ErrorCause::Decode, "asked for " + what + ", the answer is another block");
  }
  runs::BlockHeader header;
  header.number = *n;
  if (!fixed_hex(*obj, "hash", header.hash) || !fixed_hex(*obj, "parentHash", header.parent_hash)) {
    return ErrorReport(ErrorCause::Decode, what + " has no readable hash");
  }
  return std::optional<runs::BlockHeader>(header);
}
}  // namespace

Result<std::optional<runs::BlockHeader>> parse_header(const json::value& result, std::uint64_t number) {
  return read_header(result, number, "block " + std::to_string(number));
}

Result<std::optional<runs::BlockHeader>> parse_tagged_header(const json::value& result, std::string_view tag) {
  return read_header(result, std::nullopt, "the " + std::string(tag) + " block");
}

rpc::RpcCall aggregate_call(const std::vector<mc::Call>& calls, std::uint64_t block) {
  // All sub-calls go in one eth_call to the Multicall3 address at the same block, so their answers
  // come from one chain state.
  return direct_call({mc::kAddress, mc::encode_aggregate3(calls)}, block);
}

rpc::RpcCall direct_call(const mc::Call& call, std::uint64_t block) {
  return {"eth_call", rpc::eth_call_params(call.target, call.data, block)};
}

Result<std::vector<std::optional<chain::Bytes>>> parse_aggregate(const json::value& result, std::size_t calls) {
  auto bytes = rpc::bytes_from_json(result);
  if (!bytes.ok()) return std::move(bytes).error();
  auto decoded = mc::decode_aggregate3(*bytes, calls);
  if (!decoded.ok()) return std::move(decoded).error();
  std::vector<std::optional<chain::Bytes>> out;
  out.reserve(calls);
  // A failed sub-call becomes an empty entry instead of ending the read, so the output keeps the
  // order of the decoded results.
  for (auto& r : *decoded) {
    if (r.success) {
      out.emplace_back(std::move(r.return_data));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// Takes the whole call outcome because a revert arrives as an error and has to be told apart from
// transport or decoding failures.
Result<std::optional<chain::Bytes>> parse_direct(const Result<json::value>& result) {
  if (!result.ok()) {
    // A revert is the chain's answer: the contract has no such value.
    if (result.error().is(ErrorCause::Revert)) return std::optional<chain::Bytes>();
    return result.error();
  }
  auto bytes = rpc::bytes_from_json(*result);
  if (!bytes.ok()) return std::move(bytes).error();
  return std::optional<chain::Bytes>(std::move(bytes).value());
}

mc::Call token0_call(const chain::Address& pool) { return selector(pool, 0x0dfe1681); }
mc::Call token1_call(const chain::Address& pool) { return selector(pool, 0xd21220a7); }
mc::Call symbol_call(const chain::Address& token) { return selector(token, facts::kSymbolSelector); }
mc::Call decimals_call(const chain::Address& token) { return selector(token, facts::kDecimalsSelector); }
mc::Call latest_round_call(const chain::Address& feed) { return selector(feed, 0xfeaf968c); }

std::optional<chain::Address> read_address(const std::optional<chain::Bytes>& data) {
  if (!data) return std::nullopt;
  // Missing data, as from a failed call, or data shorter than one ABI word gives nothing.
  const auto word = chain::abi_word(*data, 0);
  if (!word) return std::nullopt;
  return chain::address_from_word(*word);
}

std::optional<RoundData> read_round(const std::optional<chain::Bytes>& data) {
  // 160 bytes is five 32-byte words, one for each value of the tuple; shorter data gives nothing.
  if (!data || data->size() < 160) return std::nullopt;
  const auto answer = chain::abi_word(*data, 1);
  const auto updated = chain::abi_word(*data, 3);
  if (!answer || !updated) return std::nullopt;
  RoundData round;
  const auto& w = *answer;
  // The answer word is signed 256-bit. It fits in __int128 only when its top 16 bytes are all sign
  // fill and the top bit of byte 16 agrees with the sign. Example: -1 is 32 bytes of 0xff, so it
  // fits and stays -1. 2^127 has zero fill but byte 16 starts with a set bit, so it does not fit
  // and answer stays 0.
  const bool negative = (w[0] & 0x80) != 0;
  const std::uint8_t fill = negative ? 0xff : 0x00;
  bool fits = ((w[16] & 0x80) != 0) == negative;
  for (std::size_t i = 0; i < 16 && fits; ++i) fits = w[i] == fill;
  if (fits) {
    unsigned __int128 v = 0;
    // The low 16 bytes are read big-endian as unsigned and then cast, so two's complement gives
    // the negative value back.
    for (std::size_t i = 16; i < 32; ++i) v = (v << 8) | w[i];
    round.answer = static_cast<__int128>(v);
  }
  const auto& u = *updated;
  bool small = true;
  // updated_at is read only when the top 24 bytes are zero, meaning the value fits in 64 bits;
  // otherwise it stays 0.
  for (std::size_t i = 0; i < 24 && small; ++i) small = u[i] == 0;
  if (small) {
    for (std::size_t i = 24; i < 32; ++i) round.updated_at = (round.updated_at << 8) | u[i];
  }
  return round;
}

}  // namespace quorvane::bulk
