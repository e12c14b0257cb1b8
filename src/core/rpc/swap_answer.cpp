#include "rpc/swap_answer.hpp"

#include <simdjson.h>

#include <array>

#include "chain/hex.hpp"
#include "rpc/log_json.hpp"
#include "rpc/simdjson_answer.hpp"

namespace quorvane::rpc {

namespace dom = simdjson::dom;

namespace {

using fast::depth_limited_parser;

// The bulk path reads answers of a few thousand logs over and over on each
// runtime thread: the parser keeps its buffers for answers up to 16 MiB (some
// 24 MiB resident per thread at most), as growing them afresh for every answer
// cost a sixth of the whole read. Buffers grown for a larger answer are let go.
constexpr std::size_t kKeptParserCapacity = 16u << 20;

// The bytes of a Swap log the decode reads: the first three topics, the first
// six words of data (V4's fee is the sixth). The rest is checked and dropped.
constexpr std::size_t kKeptTopics = 3;
constexpr std::size_t kKeptData = 192;

// What the decode keeps of a log; every member is still checked whole.
struct LogFields {
  chain::Address address_value{};
  std::array<chain::Hash32, kKeptTopics> topic_values;  // as many as topic_count says are read
  std::size_t topic_count = 0;
  std::array<std::uint8_t, kKeptData> data_bytes;  // as much as data_size says is read
  std::size_t data_size = 0;
  std::optional<std::uint64_t> block_number;
  std::optional<std::uint64_t> log_index;
  std::optional<chain::Hash32> transaction_hash;
  bool removed = false;

  bool address(std::string_view text) { return chain::from_hex_exact(text, address_value); }
  bool topics(dom::array topics) {
    topic_count = 0;
    std::string_view text;
    for (const auto topic : topics) {
      chain::Hash32 extra;
      chain::Hash32& into = topic_count < kKeptTopics ? topic_values[topic_count] : extra;
      if (!fast::read_string(topic, text) || !chain::from_hex_exact(text, into)) return false;
      ++topic_count;
    }
    return true;
  }
  // Hex bytes as chain::from_hex takes them (optional "0x", even digit count),
  // keeping the first kKeptData bytes and checking the rest.
  bool data(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.size() % 2 != 0) return false;
    const std::size_t size = text.size() / 2;
    const std::size_t kept = std::min(size, kKeptData);
    if (!chain::decode_hex_digits(text.substr(0, kept * 2), data_bytes.data())) return false;
    std::uint8_t scratch[256];
    for (std::size_t at = kept * 2; at < text.size(); at += 2 * sizeof scratch) {
      if (!chain::decode_hex_digits(text.substr(at, 2 * sizeof scratch), scratch)) return false;
    }
    data_size = size;
    return true;
  }
};

std::optional<SwapAnswer> read_answer(dom::element doc, std::optional<std::uint64_t> expected_id, const LogQuery* query) {
  const auto entries = fast::result_entries(doc, expected_id);
  if (!entries) return std::nullopt;
  SwapAnswer answer;
  answer.rows.reserve(entries->size());
  for (const auto entry : *entries) {
    dom::object object;
    LogFields log;
    if (entry.get_object().get(object) || !fast::read_log_object(object, log)) return std::nullopt;
    // A log taken back by a reorganisation is not an event.
    if (log.removed) continue;
    // A stray log refuses the answer; the general reading words why.
    if (query != nullptr &&
        stray_log(log.block_number, log.address_value, log.topic_count == 0 ? nullptr : log.topic_values.data(), *query)) {
      return std::nullopt;
    }
    const std::uint64_t block = *log.block_number;
    if (answer.logs == 0 || block < answer.first_block) answer.first_block = block;
    if (answer.logs == 0 || block > answer.last_block) answer.last_block = block;
    ++answer.logs;
    swaps::SwapRow row;
    if (!swaps::swap_fields(log.topic_count, log.topic_values.data(), log.data_size, log.data_bytes.data(), row)) continue;
    row.block = block;
    row.log_index = *log.log_index;
    row.tx_hash = *log.transaction_hash;
    row.pool = log.address_value;
    answer.rows.push_back(row);
  }
  return answer;
}

std::optional<SwapAnswer> parse_answer(std::string_view body, bool padded, std::optional<std::uint64_t> expected_id,
                                       const LogQuery* query) {
  thread_local dom::parser parser = depth_limited_parser();
  dom::element doc;
  std::optional<SwapAnswer> answer;
  if (parser.parse(body.data(), body.size(), !padded).get(doc) == simdjson::SUCCESS) answer = read_answer(doc, expected_id, query);
  if (parser.capacity() > kKeptParserCapacity) parser = depth_limited_parser();
  return answer;
}

}  // namespace

std::optional<SwapAnswer> swap_rows_from_answer(std::string_view body, std::optional<std::uint64_t> expected_id,
                                                const LogQuery* query) {
  return parse_answer(body, false, expected_id, query);
}

std::optional<SwapAnswer> swap_rows_from_answer(const std::string& body, std::optional<std::uint64_t> expected_id,
                                                const LogQuery* query) {
  return parse_answer(body, body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING, expected_id, query);
}

Result<SwapAnswer> read_swap_answer(const std::string& body, std::optional<std::uint64_t> expected_id, const LogQuery* query) {
  if (auto answer = swap_rows_from_answer(body, expected_id, query)) return std::move(*answer);
  auto logs = logs_from_answer(body, expected_id);
  if (!logs.ok()) return std::move(logs).error();
  if (query != nullptr) {
    for (const auto& log : *logs) {
      if (auto stray = stray_log(log, *query)) return stray_answer(*stray);
    }
  }
  SwapAnswer answer;
  answer.logs = logs->size();
  for (const auto& log : *logs) {
    // The general reading refuses logs without a block.
    const std::uint64_t block = log.block_number.value_or(0);
    if (&log == &logs->front() || block < answer.first_block) answer.first_block = block;
    if (&log == &logs->front() || block > answer.last_block) answer.last_block = block;
  }
  swaps::decode_swaps(*logs, answer.rows);
  return answer;
}

}  // namespace quorvane::rpc
