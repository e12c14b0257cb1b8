#pragma once
// What the fast readers of eth_getLogs answers share: a parser whose depth limit
// is the general reading's, plain string and quantity fields, and the JSON-RPC
// envelope around the result. Anything these decline goes the general way,
// which refuses it in words.
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/bytes.hpp"

#include "chain/hex.hpp"

namespace quorvane::rpc::fast {

namespace dom = simdjson::dom;

// Boost.JSON's default nesting limit, which the general reading applies: an
// answer one of them refuses for its depth the other refuses too.
inline constexpr std::size_t kMaxDepth = 32;

inline dom::parser depth_limited_parser() {
  dom::parser parser;
  // The depth given here stays when the parser later grows for a larger answer;
  // simdjson's bound is exclusive, Boost.JSON's inclusive.
  // A failed allocation leaves a parser that allocates at its first parse.
  const auto allocated = parser.allocate(dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth + 1);
  (void)allocated;
  return parser;
}

inline bool read_string(dom::element value, std::string_view& out) {
  return value.get_string().get(out) == simdjson::SUCCESS;
}

// A null quantity counts as absent, as in the general reading.
inline bool read_quantity(dom::element value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!read_string(value, text)) return false;
  out = chain::parse_quantity(text);
  return out.has_value();
}

// One log object read the way the general reading reads it: later duplicate
// keys win, null quantities and a null hash count as absent, unknown members are
// ignored, removed logs are marked. `log` says what to keep of each member:
//   bool address(std::string_view text)   bool topics(dom::array)
//   bool data(std::string_view text)      and the members block_number, log_index
//   (std::optional<std::uint64_t>), transaction_hash (std::optional<chain::Hash32>), removed.
// False for a malformed member or a log without its address, topics, data or
// position, which the caller then leaves to the general reading to refuse in words.
template <class Log>
bool read_log_object(dom::object object, Log& log) {
  bool has_address = false, has_topics = false, has_data = false;
  for (const auto field : object) {
    const std::string_view key = field.key;
    std::string_view text;
    // By length first: a log has seven members, most of them long hex strings.
    switch (key.size()) {
      case 4:
        if (key == "data") {
          if (!read_string(field.value, text) || !log.data(text)) return false;
          has_data = true;
        }
        break;
      case 6:
        if (key == "topics") {
          dom::array topics;
          if (field.value.get_array().get(topics) || !log.topics(topics)) return false;
          has_topics = true;
        }
        break;
      case 7:
        if (key == "address") {
          if (!read_string(field.value, text) || !log.address(text)) return false;
          has_address = true;
        } else if (key == "removed") {
          bool removed = false;
          if (!field.value.is_null() && field.value.get_bool().get(removed)) return false;
          log.removed = removed;
        }
        break;
      case 8:
        if (key == "logIndex" && !read_quantity(field.value, log.log_index)) return false;
        break;
      case 11:
        if (key == "blockNumber" && !read_quantity(field.value, log.block_number)) return false;
        break;
      case 15:
        if (key == "transactionHash") {
          if (field.value.is_null()) {
            log.transaction_hash.reset();
            break;
          }
          chain::Hash32 hash;
          if (!read_string(field.value, text) || !chain::from_hex_exact(text, hash)) return false;
          log.transaction_hash = hash;
        }
        break;
      default:
        break;
    }
  }
  return has_address && has_topics && has_data && log.block_number && log.transaction_hash && log.log_index;
}

// The result array of an answer without an error and with the expected id (only
// a plain number is taken here); nothing otherwise.
inline std::optional<dom::array> result_entries(dom::element doc, std::optional<std::uint64_t> expected_id) {
  dom::object root;
  if (doc.get_object().get(root)) return std::nullopt;
  std::optional<dom::element> result, id;
  for (const auto field : root) {
    if (field.key == "error" && !field.value.is_null()) return std::nullopt;
    if (field.key == "result") result = field.value;
    if (field.key == "id") id = field.value;
  }
  if (expected_id) {
    std::uint64_t value = 0;
    if (!id || id->get_uint64().get(value) != simdjson::SUCCESS || value != *expected_id) return std::nullopt;
  }
  dom::array entries;
  if (!result || result->get_array().get(entries)) return std::nullopt;
  return entries;
}

}  // namespace quorvane::rpc::fast
