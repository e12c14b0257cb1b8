/*
 * Turns a Uniswap V4 pool key into its id and back. pool_id_of lays the key out as five 32-byte
 * ABI words and hashes them with keccak256. initialize_query builds the eth_getLogs filter for the
 * Initialize logs of given ids. read_initialize decodes each returned log into a key, refusing it
 * unless every word is properly padded and the key hashes to the id in its second topic.
 */
#include "facts/pool_key_log.hpp"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "chain/keccak.hpp"
#include "chain/topics.hpp"

namespace quorvane::facts {
namespace {

namespace json = boost::json;
using swaps::PoolKey;

void put_address(std::uint8_t* word, const chain::Address& a) { std::copy(a.begin(), a.end(), word + 12); }

// Writes v big-endian into the word's last eight bytes and leaves bytes 0..23 alone, so the caller
// must supply their zeros or sign fill; a fee of 3000 (0x0BB8) ends the word with 0x0B 0xB8.
void put_uint(std::uint8_t* word, std::uint64_t v) {
  for (int i = 31; i >= 24; --i, v >>= 8) word[i] = static_cast<std::uint8_t>(v);
}

// A word holding an address: twelve zero bytes first.
std::optional<chain::Address> address_word(const std::uint8_t* word) {
  if (!std::all_of(word, word + 12, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  chain::Address a;
  std::copy(word + 12, word + 32, a.begin());
  return a;
}

// A word holding a uint24.
std::optional<std::uint32_t> uint24_word(const std::uint8_t* word) {
  if (!std::all_of(word, word + 29, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return static_cast<std::uint32_t>(word[29]) << 16 | static_cast<std::uint32_t>(word[30]) << 8 | word[31];
}

// A word holding an int24, sign-extended.
std::optional<std::int32_t> int24_word(const std::uint8_t* word) {
  // The sign bit is the top bit of the int24's first byte, and every higher byte must copy it. A
  // tick spacing of -60 arrives as 0xff…ffffc4, reads as 0xffffc4 and widens to 0xffffffc4, which
  // is -60.
  const std::uint8_t fill = (word[29] & 0x80) != 0 ? 0xff : 0x00;
  if (!std::all_of(word, word + 29, [fill](std::uint8_t b) { return b == fill; })) return std::nullopt;
  std::uint32_t v = static_cast<std::uint32_t>(word[29]) << 16 | static_cast<std::uint32_t>(word[30]) << 8 | word[31];
  if (fill != 0) v |= 0xff000000u;
  return static_cast<std::int32_t>(v);
}

ErrorReport not_initialize(const std::string& why) {
  return ErrorReport(ErrorCause::Decode, "an answer to a pool key lookup holds " + why);
}

}  // namespace

chain::Hash32 pool_id_of(const PoolKey& key) {
  std::array<std::uint8_t, 5 * 32> encoded{};
  put_address(encoded.data(), key.currency0);
  put_address(encoded.data() + 32, key.currency1);
  put_uint(encoded.data() + 64, key.fee);
  // int24, sign-extended to the whole word.
  const std::int64_t spacing = key.tick_spacing;
  // A negative spacing gets bytes 96..119 set to 0xff, and put_uint then writes the low eight
  // bytes of its 64-bit two's complement, so -1 makes the whole word 0xff; a positive spacing
  // keeps the zeros of the value-initialised array.
  if (spacing < 0) std::fill(encoded.begin() + 96, encoded.begin() + 120, std::uint8_t{0xff});
  put_uint(encoded.data() + 96, static_cast<std::uint64_t>(spacing));
  put_address(encoded.data() + 128, key.hooks);
  return chain::keccak256(chain::ByteView(encoded.data(), encoded.size()));
}

Result<std::pair<chain::Hash32, PoolKey>> read_initialize(const chain::Log& log, const chain::Address& manager) {
  if (log.address != manager) return not_initialize("a log of " + chain::to_checksum(log.address) + ", not of the PoolManager asked");
  // Topic 0 is the event signature, topic 1 the pool id, and topics 2 and 3 the indexed
  // currencies; fee, tick spacing and hooks come from the first three data words.
  if (log.topics.size() != 4 || log.topics[0] != chain::uniswap_v4_initialize_topic()) {
    return not_initialize("a log that is no Initialize event");
  }
  if (log.data.size() < 5 * 32) return not_initialize("an Initialize log with short data");
  const std::uint8_t* data = log.data.data();
  const auto currency0 = address_word(log.topics[2].data());
  const auto currency1 = address_word(log.topics[3].data());
  const auto fee = uint24_word(data);
  const auto spacing = int24_word(data + 32);
  const auto hooks = address_word(data + 64);
  if (!currency0 || !currency1 || !fee || !spacing || !hooks) return not_initialize("an Initialize log with malformed fields");
  PoolKey key{*currency0, *currency1, *fee, *spacing, *hooks};
  const chain::Hash32& id = log.topics[1];
  if (pool_id_of(key) != id) {
    return not_initialize("an Initialize log whose key does not hash to its pool id " + chain::to_hex(id));
  }
  return std::make_pair(id, key);
}

json::array initialize_query(const chain::Address& manager, const std::vector<chain::Hash32>& ids, std::uint64_t from,
                             std::uint64_t to) {
  json::object f;
  f["fromBlock"] = chain::to_quantity(from);
  f["toBlock"] = chain::to_quantity(to);
  f["address"] = chain::to_hex(manager);
  json::array id_list;
  for (const auto& id : ids) id_list.emplace_back(chain::to_hex(id));
  f["topics"] = json::array{json::array{chain::to_hex(chain::uniswap_v4_initialize_topic())}, std::move(id_list)};
  return json::array{std::move(f)};
}

}  // namespace quorvane::facts
