#pragma once
// A V4 pool is named by an id, the hash of its key (currencies, fee, tick
// spacing, hooks); the key itself is only in the pool's Initialize log. These
// read and check such logs, without I/O.
#include <boost/json/array.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "chain/types.hpp"
#include "error.hpp"
#include "swaps/row_facts.hpp"

namespace quorvane::facts {

// The id a key hashes to: keccak256(abi.encode(currency0, currency1, fee, tickSpacing, hooks)).
chain::Hash32 pool_id_of(const swaps::PoolKey& key);

// The key an Initialize log of `manager` gives, checked against the id it names;
// the reason when the log is not one (another emitter or event, short data, or
// a key that does not hash to its id).
Result<std::pair<chain::Hash32, swaps::PoolKey>> read_initialize(const chain::Log& log, const chain::Address& manager);

// eth_getLogs parameters for the Initialize logs of `ids` at `manager` in blocks from..to.
boost::json::array initialize_query(const chain::Address& manager, const std::vector<chain::Hash32>& ids,
                                    std::uint64_t from, std::uint64_t to);

}  // namespace quorvane::facts
