/*
 * Models an eth_getLogs request as a LogQuery, renders its params, and checks each returned log
 * against it. LogQuery::of turns a filter's single optional address into a list of emitters.
 * stray_log applies three tests in order (block range, emitter, first topic) and returns the first
 * reason found. stray_answer turns such a reason into a Decode failure for the whole answer.
 */
#include "rpc/log_query.hpp"

#include <algorithm>

#include "chain/address.hpp"
#include "chain/hex.hpp"

namespace quorvane::rpc {

namespace json = boost::json;

// A filter's one address becomes a list of one; no address leaves the list empty, which means any
// emitter.
LogQuery LogQuery::of(const chain::LogFilter& filter) {
  LogQuery q;
  q.from_block = filter.from_block;
  q.to_block = filter.to_block;
  if (filter.address) q.addresses.push_back(*filter.address);
  q.topic0 = filter.topic0;
  return q;
}

json::array LogQuery::params() const {
  json::object f;
  f["fromBlock"] = chain::to_quantity(from_block);
  f["toBlock"] = chain::to_quantity(to_block);
  // One address goes out as a plain string, several as an array, none at all omits the key.
  if (addresses.size() == 1) {
    f["address"] = chain::to_hex(addresses.front());
  } else if (!addresses.empty()) {
    json::array list;
    for (const auto& a : addresses) list.emplace_back(chain::to_hex(a));
    f["address"] = std::move(list);
  }
  if (!topic0.empty()) {
    json::array first;
    for (const auto& t : topic0) first.emplace_back(chain::to_hex(t));
    // The topics are nested as [[t0, ...]]: a choice for the first topic only.
    f["topics"] = json::array{std::move(first)};
  }
  return json::array{std::move(f)};
}

std::optional<std::string> stray_log(std::optional<std::uint64_t> block, const chain::Address& address,
                                     const chain::Hash32* first_topic, const LogQuery& query) {
  // The range is inclusive on both ends: for 100 to 200, blocks 100 and 200 pass and 201 fails; a
  // log with no block always fails.
  if (!block || *block < query.from_block || *block > query.to_block) {
    return "a log of block " + (block ? std::to_string(*block) : std::string("(none)")) + " outside the requested " +
           std::to_string(query.from_block) + " to " + std::to_string(query.to_block);
  }
  // Membership is a linear search over the requested emitters.
  if (!query.addresses.empty() &&
      std::find(query.addresses.begin(), query.addresses.end(), address) == query.addresses.end()) {
    if (query.addresses.size() == 1) {
      return "a log of " + chain::to_checksum(address) + " where only " + chain::to_checksum(query.addresses.front()) +
             " was asked for";
    }
    return "a log of " + chain::to_checksum(address) + ", which was not asked for";
  }
  // A log with no topics fails whenever first topics were asked for.
  if (!query.topic0.empty() &&
      (first_topic == nullptr || std::find(query.topic0.begin(), query.topic0.end(), *first_topic) == query.topic0.end())) {
    return std::string("a log whose first topic was not asked for");
  }
  return std::nullopt;
}

// For example "eth_getLogs answer holds a log whose first topic was not asked for".
ErrorReport stray_answer(const std::string& why) { return ErrorReport(ErrorCause::Decode, "eth_getLogs answer holds " + why); }

}  // namespace quorvane::rpc
