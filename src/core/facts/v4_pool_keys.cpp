#include "facts/v4_pool_keys.hpp"

#include <algorithm>

#include "chain/address.hpp"
#include "chain/hex.hpp"
#include "facts/pool_key_log.hpp"
#include "rpc/log_json.hpp"
#include "runs/range_limit.hpp"

namespace quorvane::facts {
namespace {

namespace json = boost::json;
using swaps::PoolKey;

// Ids per request: the topic list of one eth_getLogs stays small.
constexpr std::size_t kIdsPerQuery = 100;
// Windows asked in one batch once providers refuse the whole span at once.
constexpr std::size_t kWindowsPerBatch = 16;
// The window when a refusal names no width.
constexpr std::uint64_t kDefaultWindow = 10'000;

ErrorReport stray(const std::string& why) {
  return ErrorReport(ErrorCause::Decode, "an answer to a pool key lookup holds " + why);
}

}  // namespace

namespace {

// The keys one answer gives, into `found`; an error for any log that is not an
// Initialize log of one of `ids` within from..to.
std::optional<ErrorReport> take_answer(const json::value& result, const chain::Address& manager,
                                       const std::vector<chain::Hash32>& ids, std::uint64_t from, std::uint64_t to,
                                       std::map<chain::Hash32, PoolKey>& found) {
  auto logs = rpc::logs_from_json(result);
  if (!logs.ok()) return std::move(logs).error();
  for (const auto& log : *logs) {
    if (log.removed) continue;
    if (!log.block_number || *log.block_number < from || *log.block_number > to) {
      return stray("a log outside blocks " + std::to_string(from) + " to " + std::to_string(to));
    }
    auto read = read_initialize(log, manager);
    if (!read.ok()) return std::move(read).error();
    if (std::find(ids.begin(), ids.end(), read->first) == ids.end()) {
      return stray("the Initialize log of pool " + chain::to_hex(read->first) + ", not asked for");
    }
    // A pool is initialised once: any further log for it is the same key, or its id would differ.
    found.emplace(read->first, read->second);
  }
  return std::nullopt;
}

asio::awaitable<Result<std::map<chain::Hash32, PoolKey>>> find_some(endpoints::EndpointPool& pool,
                                                                   chain::Address manager,
                                                                   std::vector<chain::Hash32> ids,
                                                                   std::uint64_t last_block) {
  std::map<chain::Hash32, PoolKey> found;
  auto missing = [&] {
    return std::any_of(ids.begin(), ids.end(), [&](const chain::Hash32& id) { return found.count(id) == 0; });
  };
  rpc::RpcCall whole{"eth_getLogs", initialize_query(manager, ids, 0, last_block)};
  auto asking = pool.call(std::move(whole));
  auto answer = co_await std::move(asking);
  std::optional<runs::RangeLimitHint> hint;
  if (answer.ok()) {
    if (auto error = take_answer(*answer, manager, ids, 0, last_block, found)) co_return *error;
  } else {
    hint = runs::parse_range_limit(answer.error());
    if (!hint) co_return answer.error();
  }
  if (hint) {
    // The span is refused as a whole: windows from the top down, newest pools
    // being the likeliest, until every id is found.
    std::uint64_t window = kDefaultWindow;
    if (hint->kind == runs::RangeLimitHint::Kind::MaxBlocks && hint->max_blocks > 0) window = hint->max_blocks;
    if (hint->kind == runs::RangeLimitHint::Kind::SuggestedRange && hint->to >= hint->from) window = hint->to - hint->from + 1;
    std::optional<std::uint64_t> top = last_block;  // the highest block not read yet
    while (top && missing()) {
      std::vector<rpc::RpcCall> calls;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
      for (std::uint64_t t = *top; spans.size() < kWindowsPerBatch;) {
        const std::uint64_t from = t + 1 >= window ? t + 1 - window : 0;
        spans.emplace_back(from, t);
        calls.push_back({"eth_getLogs", initialize_query(manager, ids, from, t)});
        if (from == 0) break;
        t = from - 1;
      }
      auto asking_windows = pool.call_batch(std::move(calls));
      auto answers = co_await std::move(asking_windows);
      if (!answers.ok()) co_return std::move(answers).error();
      for (std::size_t i = 0; i < spans.size(); ++i) {
        auto& result = (*answers)[i];
        if (!result.ok()) {
          if (!runs::parse_range_limit(result.error()) || window == 1) co_return result.error();
          window = std::max<std::uint64_t>(1, window / 2);
          break;
        }
        const auto [from, to] = spans[i];
        if (auto error = take_answer(*result, manager, ids, from, to, found)) co_return *error;
        top = from == 0 ? std::nullopt : std::optional<std::uint64_t>(from - 1);
        if (!missing()) break;
      }
    }
  }
  co_return found;
}

}  // namespace

asio::awaitable<Result<std::map<chain::Hash32, PoolKey>>> find_pool_keys(endpoints::EndpointPool& pool,
                                                                         chain::Address manager,
                                                                         std::vector<chain::Hash32> ids,
                                                                         std::uint64_t last_block) {
  std::map<chain::Hash32, PoolKey> found;
  for (std::size_t first = 0; first < ids.size(); first += kIdsPerQuery) {
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kIdsPerQuery));
    std::vector<chain::Hash32> some(ids.begin() + static_cast<std::ptrdiff_t>(first), end);
    auto finding = find_some(pool, manager, std::move(some), last_block);
    auto keys = co_await std::move(finding);
    if (!keys.ok()) co_return std::move(keys).error();
    found.merge(*keys);
  }
  co_return found;
}

}  // namespace quorvane::facts
