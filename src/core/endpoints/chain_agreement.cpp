/*
 * Settles one chain ID by vote over the endpoints' answers, and words the warning for each
 * endpoint dropped for reporting another.
 */
#include "endpoints/chain_agreement.hpp"

#include <map>

namespace quorvane::endpoints {

Result<std::uint64_t> majority_chain(const std::vector<std::string>& names, const std::vector<std::uint64_t>& chain_ids) {
  if (chain_ids.empty()) return ErrorReport(ErrorCause::Unavailable, "No RPC endpoint reported its chain");
  std::map<std::uint64_t, std::size_t> votes;
  for (const auto id : chain_ids) ++votes[id];
  std::uint64_t chosen = chain_ids.front();
  for (const auto id : chain_ids) {  // configured order settles ties
    if (votes[id] > votes[chosen]) chosen = id;
  }
  // A winner with one vote among several answers means no two endpoints agree: IDs 1, 1, 5 give 1,
  // but 1, 5 is an error. A lone endpoint's answer is accepted.
  if (chain_ids.size() > 1 && votes[chosen] == 1) {
    std::string list;
    for (std::size_t i = 0; i < chain_ids.size(); ++i) {
      // names must run parallel to chain_ids; each entry reads as the name, "says", then its ID.
      list += (i ? ", " : "") + names[i] + " says " + std::to_string(chain_ids[i]);
    }
    return ErrorReport("The RPC endpoints disagree on the chain: " + list);
  }
  return chosen;
}

std::string leaving_out(const std::string& name, std::uint64_t reported, std::uint64_t chosen) {
  return "⚠️ Leaving out " + name + ": it reports chain ID " + std::to_string(reported) + ", the other endpoints " +
         std::to_string(chosen);
}

}  // namespace quorvane::endpoints
