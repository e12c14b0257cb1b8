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

mc::Call selector(const chain::Address& target, std::uint32_t sel) { return {target, chain::selector_call(sel)}; }

std::optional<std::uint64_t> quantity(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return chain::parse_quantity(v->get_string());
}

template <std::size_t N>
bool fixed_hex(const json::object& obj, std::string_view key, std::array<std::uint8_t, N>& out) {
  const auto* v = obj.if_contains(key);
  return v != nullptr && v->is_string() && chain::from_hex_exact(v->get_string(), out);
}

}  // namespace

rpc::RpcCall block_call(std::uint64_t number) { return {"eth_getBlockByNumber", json::array{chain::to_quantity(number), true}}; }

Result<std::optional<BlockInfo>> parse_block(const json::value& result, std::uint64_t number) {
  if (result.is_null()) return std::optional<BlockInfo>();
  const auto* obj = result.if_object();
  if (obj == nullptr) return ErrorReport(ErrorCause::Decode, "block " + std::to_string(number) + " is not an object");
  const auto n = quantity(*obj, "number");
  const auto ts = quantity(*obj, "timestamp");
  if (!n || *n != number) {
    return ErrorReport(ErrorCause::Decode, "asked for block " + std::to_string(number) + ", the answer is another block");
  }
  if (!ts || *ts > static_cast<std::uint64_t>(INT64_MAX)) {
    return ErrorReport(ErrorCause::Decode, "block " + std::to_string(number) + " has no readable timestamp");
  }
  BlockInfo block;
  block.number = number;
  block.timestamp = static_cast<std::int64_t>(*ts);
  chain::Hash32 hash{};
  if (fixed_hex(*obj, "hash", hash)) block.hash = hash;
  if (fixed_hex(*obj, "parentHash", hash)) block.parent_hash = hash;
  if (const auto* txs = obj->if_contains("transactions"); txs != nullptr && txs->is_array()) {
    block.transactions.reserve(txs->get_array().size());
    for (const auto& tx : txs->get_array()) {
      const auto* t = tx.if_object();
      if (t == nullptr) continue;  // hashes only: no parties to read
      TxParties parties;
      if (!fixed_hex(*t, "hash", parties.hash) || !fixed_hex(*t, "from", parties.from)) continue;
      chain::Address to{};
      if (fixed_hex(*t, "to", to)) parties.to = to;
      block.transactions.push_back(parties);
    }
  }
  std::sort(block.transactions.begin(), block.transactions.end(),
            [](const TxParties& a, const TxParties& b) { return a.hash < b.hash; });
  return std::optional<BlockInfo>(std::move(block));
}

rpc::RpcCall header_call(std::uint64_t number) {
  return {"eth_getBlockByNumber", json::array{chain::to_quantity(number), false}};
}

rpc::RpcCall tagged_header_call(std::string_view tag) {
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
  for (auto& r : *decoded) {
    if (r.success) {
      out.emplace_back(std::move(r.return_data));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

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
  const auto word = chain::abi_word(*data, 0);
  if (!word) return std::nullopt;
  return chain::address_from_word(*word);
}

std::optional<RoundData> read_round(const std::optional<chain::Bytes>& data) {
  if (!data || data->size() < 160) return std::nullopt;
  const auto answer = chain::abi_word(*data, 1);
  const auto updated = chain::abi_word(*data, 3);
  if (!answer || !updated) return std::nullopt;
  RoundData round;
  const auto& w = *answer;
  const bool negative = (w[0] & 0x80) != 0;
  const std::uint8_t fill = negative ? 0xff : 0x00;
  bool fits = ((w[16] & 0x80) != 0) == negative;
  for (std::size_t i = 0; i < 16 && fits; ++i) fits = w[i] == fill;
  if (fits) {
    unsigned __int128 v = 0;
    for (std::size_t i = 16; i < 32; ++i) v = (v << 8) | w[i];
    round.answer = static_cast<__int128>(v);
  }
  const auto& u = *updated;
  bool small = true;
  for (std::size_t i = 0; i < 24 && small; ++i) small = u[i] == 0;
  if (small) {
    for (std::size_t i = 24; i < 32; ++i) round.updated_at = (round.updated_at << 8) | u[i];
  }
  return round;
}

}  // namespace quorvane::bulk
