/*
 * Finds a block's transaction by binary search on its hash-sorted list, returning null when no
 * transaction has that hash.
 */
#include "swaps/row_facts.hpp"

#include <algorithm>

namespace quorvane::swaps {

const TxParties* BlockInfo::find(const chain::Hash32& hash) const {
  auto it = std::lower_bound(transactions.begin(), transactions.end(), hash,
                             [](const TxParties& t, const chain::Hash32& h) { return t.hash < h; });
  return it != transactions.end() && it->hash == hash ? &*it : nullptr;
}

}  // namespace quorvane::swaps
