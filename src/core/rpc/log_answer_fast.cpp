#include "log_answer_fast.hpp"

#include "chain/hex.hpp"
#include "rpc/simdjson_answer.hpp"

namespace quorvane::rpc {

namespace dom = simdjson::dom;

namespace {

using fast::depth_limited_parser;
using fast::read_string;

// The parser keeps its buffers between small answers; buffers grown for a large
// one are let go rather than held by the thread for good (keeping them saves
// nothing measurable next to decoding thousands of logs).
constexpr std::size_t kKeptParserCapacity = 1u << 20;

// Every member of a log kept whole, as a chain::Log.
struct WholeLog {
  chain::Log& log;
  std::optional<std::uint64_t>& block_number;
  std::optional<std::uint64_t>& log_index;
  std::optional<chain::Hash32>& transaction_hash;
  bool& removed;

  explicit WholeLog(chain::Log& l)
      : log(l), block_number(l.block_number), log_index(l.log_index), transaction_hash(l.transaction_hash),
        removed(l.removed) {}
  bool address(std::string_view text) { return chain::from_hex_exact(text, log.address); }
  bool topics(dom::array topics) {
    log.topics.clear();
    std::string_view text;
    for (const auto topic : topics) {
      if (!read_string(topic, text) || !chain::from_hex_exact(text, log.topics.emplace_back())) return false;
    }
    return true;
  }
  bool data(std::string_view text) {
    auto bytes = chain::from_hex(text);
    if (!bytes) return false;
    log.data = std::move(*bytes);
    return true;
  }
};

bool read_log(dom::object object, chain::Log& log) {
  WholeLog whole(log);
  return fast::read_log_object(object, whole);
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
