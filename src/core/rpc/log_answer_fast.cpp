#include "log_answer_fast.hpp"

#include "chain/hex.hpp"
#include "rpc/log_answer_scan.hpp"

namespace quorvane::rpc {

namespace {

// Every member of a log kept whole, as a chain::Log.
struct WholeLog {
  chain::Log log;
  std::optional<std::uint64_t>& block_number = log.block_number;
  std::optional<std::uint64_t>& log_index = log.log_index;
  std::optional<chain::Hash32>& transaction_hash = log.transaction_hash;
  bool& removed = log.removed;

  WholeLog() = default;
  // The references above are into this very record.
  WholeLog(const WholeLog&) = delete;
  WholeLog& operator=(const WholeLog&) = delete;

  bool address(std::string_view text) { return chain::from_hex_exact(text, log.address); }
  void clear_topics() { log.topics.clear(); }
  bool topic(std::string_view text) { return chain::from_hex_exact(text, log.topics.emplace_back()); }
  bool data(std::string_view text) {
    auto bytes = chain::from_hex(text);
    if (!bytes) return false;
    log.data = std::move(*bytes);
    return true;
  }
};

}  // namespace

std::optional<std::vector<chain::Log>> fast_logs_from_answer(std::string_view body,
                                                             std::optional<std::uint64_t> expected_id) {
  std::vector<chain::Log> logs;
  logs.reserve(body.size() / scan::kLeastBytesPerLog);
  const bool read = scan::read_answer(body, expected_id, [&](scan::Cursor& c) {
    return scan::read_logs(
        c, [] { return WholeLog(); },
        [&](WholeLog& whole) {
          // A log taken back by a reorganisation is not an event.
          if (!whole.log.removed) logs.push_back(std::move(whole.log));
          return true;
        });
  });
  if (!read) return std::nullopt;
  return logs;
}

}  // namespace quorvane::rpc
