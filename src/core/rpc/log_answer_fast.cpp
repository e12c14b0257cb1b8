#include "log_answer_fast.hpp"

#include <simdjson.h>

#include "chain/hex.hpp"

namespace quorvane::rpc {

namespace dom = simdjson::dom;

namespace {

// The parser keeps its buffers between small answers; buffers grown for a large
// one are let go rather than held by the thread for good (keeping them saves
// nothing measurable next to decoding thousands of logs).
constexpr std::size_t kKeptParserCapacity = 1u << 20;

// Boost.JSON's default nesting limit, which the general reading applies: an
// answer one of them refuses for its depth the other refuses too.
constexpr std::size_t kMaxDepth = 32;

dom::parser depth_limited_parser() {
  dom::parser parser;
  // The depth given here stays when the parser later grows for a larger answer;
  // simdjson's bound is exclusive, Boost.JSON's inclusive.
  // A failed allocation leaves a parser that allocates at its first parse.
  const auto allocated = parser.allocate(dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth + 1);
  (void)allocated;
  return parser;
}

bool read_string(dom::element value, std::string_view& out) { return value.get_string().get(out) == simdjson::SUCCESS; }

bool read_quantity(dom::element value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!read_string(value, text)) return false;
  out = chain::parse_quantity(text);
  return out.has_value();
}

// Mirrors the general reading: later duplicate keys win, null quantities and a
// null hash count as absent, unknown members are ignored.
bool read_log(dom::object object, chain::Log& log) {
  bool has_address = false, has_topics = false, has_data = false;
  for (const auto field : object) {
    const std::string_view key = field.key;
    std::string_view text;
    if (key == "address") {
      if (!read_string(field.value, text) || !chain::from_hex_exact(text, log.address)) return false;
      has_address = true;
    } else if (key == "topics") {
      dom::array topics;
      if (field.value.get_array().get(topics)) return false;
      log.topics.clear();
      for (const auto topic : topics) {
        if (!read_string(topic, text) || !chain::from_hex_exact(text, log.topics.emplace_back())) return false;
      }
      has_topics = true;
    } else if (key == "data") {
      if (!read_string(field.value, text)) return false;
      auto bytes = chain::from_hex(text);
      if (!bytes) return false;
      log.data = std::move(*bytes);
      has_data = true;
    } else if (key == "blockNumber") {
      if (!read_quantity(field.value, log.block_number)) return false;
    } else if (key == "logIndex") {
      if (!read_quantity(field.value, log.log_index)) return false;
    } else if (key == "removed") {
      bool removed = false;
      if (!field.value.is_null() && field.value.get_bool().get(removed)) return false;
      log.removed = removed;
    } else if (key == "transactionHash") {
      if (field.value.is_null()) {
        log.transaction_hash.reset();
        continue;
      }
      chain::Hash32 hash;
      if (!read_string(field.value, text) || !chain::from_hex_exact(text, hash)) return false;
      log.transaction_hash = hash;
    }
  }
  // A log without its position goes to the general reading, which refuses it in words.
  return has_address && has_topics && has_data && log.block_number && log.transaction_hash && log.log_index;
}

// Only a plain number is taken here; anything else goes the general way.
bool id_is(std::optional<dom::element> id, std::optional<std::uint64_t> expected) {
  if (!expected) return true;
  std::uint64_t value = 0;
  return id && id->get_uint64().get(value) == simdjson::SUCCESS && value == *expected;
}

std::optional<std::vector<chain::Log>> read_answer(dom::element doc, std::optional<std::uint64_t> expected_id) {
  dom::object root;
  if (doc.get_object().get(root)) return std::nullopt;
  std::optional<dom::element> result, id;
  for (const auto field : root) {
    if (field.key == "error" && !field.value.is_null()) return std::nullopt;
    if (field.key == "result") result = field.value;
    if (field.key == "id") id = field.value;
  }
  if (!id_is(id, expected_id)) return std::nullopt;
  dom::array entries;
  if (!result || result->get_array().get(entries)) return std::nullopt;
  std::vector<chain::Log> logs;
  logs.reserve(entries.size());
  for (const auto entry : entries) {
    dom::object object;
    if (entry.get_object().get(object) || !read_log(object, logs.emplace_back())) return std::nullopt;
    // A log taken back by a reorganisation is not an event.
    if (logs.back().removed) logs.pop_back();
  }
  return logs;
}

}  // namespace

std::optional<std::vector<chain::Log>> fast_logs_from_answer(std::string_view body,
                                                             std::optional<std::uint64_t> expected_id) {
  thread_local dom::parser parser = depth_limited_parser();
  dom::element doc;
  std::optional<std::vector<chain::Log>> logs;
  if (parser.parse(body.data(), body.size()).get(doc) == simdjson::SUCCESS) logs = read_answer(doc, expected_id);
  if (parser.capacity() > kKeptParserCapacity) parser = depth_limited_parser();
  return logs;
}

}  // namespace quorvane::rpc
