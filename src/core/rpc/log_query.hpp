#pragma once
// An eth_getLogs request, and which logs may answer it: any other log means the
// endpoint answered another question (or lied), and none of its answer is taken.
#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/types.hpp"
#include "error.hpp"

namespace quorvane::rpc {

// An inclusive block range, the emitters (empty: any) and the accepted first
// topics (empty: any).
struct LogQuery {
  std::uint64_t from_block = 0;
  std::uint64_t to_block = 0;
  std::vector<chain::Address> addresses;
  std::vector<chain::Hash32> topic0;

  static LogQuery of(const chain::LogFilter& filter);
  // [{"fromBlock", "toBlock", "address"?, "topics"?: [[t0, ...]]}]
  boost::json::array params() const;
};

// Why a log cannot be part of the answer to `query`; nothing when it can.
std::optional<std::string> stray_log(std::optional<std::uint64_t> block, const chain::Address& address,
                                     const chain::Hash32* first_topic, const LogQuery& query);
inline std::optional<std::string> stray_log(const chain::Log& log, const LogQuery& query) {
  return stray_log(log.block_number, log.address, log.topics.empty() ? nullptr : &log.topics.front(), query);
}
// The refusal of a whole answer holding such a log (a Decode failure of that
// endpoint: another may answer right).
ErrorReport stray_answer(const std::string& why);

}  // namespace quorvane::rpc
