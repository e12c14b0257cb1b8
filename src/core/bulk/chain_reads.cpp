#include "bulk/chain_reads.hpp"

#include <algorithm>

#include "chain/abi.hpp"
#include "chain/address.hpp"
#include "chain/hex.hpp"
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

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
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
mc::Call symbol_call(const chain::Address& token) { return selector(token, 0x95d89b41); }
mc::Call decimals_call(const chain::Address& token) { return selector(token, 0x313ce567); }
mc::Call latest_round_call(const chain::Address& feed) { return selector(feed, 0xfeaf968c); }

std::optional<chain::Address> read_address(const std::optional<chain::Bytes>& data) {
  if (!data) return std::nullopt;
  const auto word = chain::abi_word(*data, 0);
  if (!word) return std::nullopt;
  return chain::address_from_word(*word);
}

std::optional<std::uint8_t> read_decimals(const std::optional<chain::Bytes>& data) {
  if (!data) return std::nullopt;
  const auto word = chain::abi_word(*data, 0);
  if (!word) return std::nullopt;
  // A uint8 has nothing above its low byte; a token answering more has no
  // decimals we could use.
  for (std::size_t i = 0; i < 31; ++i) {
    if ((*word)[i] != 0) return std::nullopt;
  }
  return (*word)[31];
}

std::optional<std::string> read_symbol(const std::optional<chain::Bytes>& data) {
  if (!data) return std::nullopt;
  if (auto text = chain::decode_abi_string(*data)) return text;
  if (data->size() != 32) return std::nullopt;
  std::size_t begin = 0, end = 32;
  while (begin < end && (*data)[begin] == 0) ++begin;
  while (end > begin && (*data)[end - 1] == 0) --end;
  if (begin == end || !valid_utf8(data->data() + begin, end - begin)) return std::nullopt;
  // A zero byte inside is no text.
  if (std::find(data->begin() + static_cast<std::ptrdiff_t>(begin), data->begin() + static_cast<std::ptrdiff_t>(end), 0) !=
      data->begin() + static_cast<std::ptrdiff_t>(end)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(data->data() + begin), end - begin);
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
