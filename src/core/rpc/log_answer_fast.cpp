#include "log_answer_fast.hpp"

#include "chain/hex.hpp"
#include "rpc/simdjson_answer.hpp"

namespace quorvane::rpc {

namespace dom = simdjson::dom;

namespace {

using fast::depth_limited_parser;
using fast::read_quantity;
using fast::read_string;

// The parser keeps its buffers between small answers; buffers grown for a large
// one are let go rather than held by the thread for good (keeping them saves
// nothing measurable next to decoding thousands of logs).
constexpr std::size_t kKeptParserCapacity = 1u << 20;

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

std::optional<std::vector<chain::Log>> read_answer(dom::element doc, std::optional<std::uint64_t> expected_id) {
  const auto entries = fast::result_entries(doc, expected_id);
  if (!entries) return std::nullopt;
  std::vector<chain::Log> logs;
  logs.reserve(entries->size());
  for (const auto entry : *entries) {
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
