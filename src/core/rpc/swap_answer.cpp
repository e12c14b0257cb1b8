#include "rpc/swap_answer.hpp"

#include <array>

#include "chain/hex.hpp"
#include "rpc/log_json.hpp"
#include "rpc/log_answer_scan.hpp"

namespace quorvane::rpc {

namespace {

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

  // The arrays are read only as far as their counts say: not cleared for every log.
  LogFields() {}
  bool address(std::string_view text) { return chain::from_hex_exact(text, address_value); }
  void clear_topics() { topic_count = 0; }
  bool topic(std::string_view text) {
    chain::Hash32 extra;
    chain::Hash32& into = topic_count < kKeptTopics ? topic_values[topic_count] : extra;
    if (!chain::from_hex_exact(text, into)) return false;
    ++topic_count;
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

// Adds the log's row (when it is a swap) to `answer`; false when a stray log refuses the answer.
bool take_log(const LogFields& log, const LogQuery* query, SwapAnswer& answer) {
  // A log taken back by a reorganisation is not an event.
  if (log.removed) return true;
  // A stray log refuses the answer; the general reading words why.
  if (query != nullptr &&
      stray_log(log.block_number, log.address_value, log.topic_count == 0 ? nullptr : log.topic_values.data(), *query)) {
    return false;
  }
  const std::uint64_t block = *log.block_number;
  if (answer.logs == 0 || block < answer.first_block) answer.first_block = block;
  if (answer.logs == 0 || block > answer.last_block) answer.last_block = block;
  ++answer.logs;
  swaps::SwapRow& row = answer.rows.emplace_back();
  if (!swaps::swap_fields(log.topic_count, log.topic_values.data(), log.data_size, log.data_bytes.data(), row)) {
    answer.rows.pop_back();
    return true;
  }
  row.block = block;
  row.log_index = *log.log_index;
  row.tx_hash = *log.transaction_hash;
  row.pool = log.address_value;
  return true;
}

}  // namespace

std::optional<SwapAnswer> swap_rows_from_answer(std::string_view body, std::optional<std::uint64_t> expected_id,
                                                const LogQuery* query) {
  SwapAnswer answer;
  answer.rows.reserve(body.size() / scan::kLeastBytesPerLog);
  const bool read = scan::read_answer(body, expected_id, [&](scan::Cursor& c) {
    return scan::read_logs(
        c, [] { return LogFields(); }, [&](const LogFields& log) { return take_log(log, query, answer); });
  });
  if (!read) return std::nullopt;
  return answer;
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
