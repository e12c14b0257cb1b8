#pragma once
// What the fast readers of eth_getLogs answers share: a parser whose depth limit
// is the general reading's, plain string and quantity fields, and the JSON-RPC
// envelope around the result. Anything these decline goes the general way,
// which refuses it in words.
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>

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
