/*
 * Fills in each record's block time. It collects the distinct block numbers and asks the service
 * for every block's timestamp concurrently through join_all. Then it writes each answer onto every
 * record in that block. When a block's request fails or finds no timestamp, the problem is logged
 * and that block's records keep block_timestamp absent; the call still returns success.
 */
#include <map>
#include <set>

#include "logging.hpp"
#include "runtime/fan_out.hpp"
#include "transaction.hpp"

namespace quorvane::enrichment {

asio::awaitable<Result<Unit>> TimestampEnricher::enrich(std::vector<SwapEvent>& events,
                                                        const service::QuorvaneService& service) const {
  auto& log = log::enrichment_timestamp();
  const auto start = std::chrono::steady_clock::now();
  // The set removes duplicates and sorts, so records that share a block cost one request; blocks
  // 7, 7, 9 give two fetches.
  std::set<std::uint64_t> distinct;
  for (const auto& e : events) distinct.insert(e.block_number);
  log.info("🕒 Timestamp enricher starting: {} events, {} unique blocks", events.size(), distinct.size());
  log.info("🚀 Starting {} parallel timestamp fetches", distinct.size());
  const auto fetch_start = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> blocks(distinct.begin(), distinct.end());
  std::vector<asio::awaitable<QResult<std::optional<std::uint64_t>>>> requests;
  requests.reserve(blocks.size());
  for (const auto block : blocks) requests.push_back(service.get_block_timestamp(block));
  auto fetching = runtime::join_all(std::move(requests));
  auto results = co_await std::move(fetching);
  log.info("✅ Parallel timestamp fetches completed in {}",
           logging::format_duration(std::chrono::steady_clock::now() - fetch_start));

  std::map<std::uint64_t, std::uint64_t> times;
  // results[i] is paired with blocks[i], the order in which the requests were built.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& r = results[i];
    if (!r.ok()) {
      log.warn("Failed to get timestamp for block {}: {}", blocks[i], r.error().message());
    } else if (!r->has_value()) {
      log.warn("No timestamp found for block {}", blocks[i]);
    } else {
      times[blocks[i]] = **r;
    }
  }
  for (auto& e : events) {
    const auto it = times.find(e.block_number);
    if (it == times.end()) continue;
    e.add_enriched_field("block_timestamp", it->second);
    e.block_timestamp = static_cast<std::int64_t>(it->second);
  }
  log.info("✅ Timestamp enrichment completed in {} for {} events",
           logging::format_duration(std::chrono::steady_clock::now() - start), events.size());
  co_return Unit{};
}

}  // namespace quorvane::enrichment
