#pragma once
// Finding V4 pool keys by id: the pools' Initialize logs, asked of the endpoints
// once per id and checked against it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <vector>

#include "chain/types.hpp"
#include "endpoints/endpoint_pool.hpp"
#include "error.hpp"
#include "swaps/row_facts.hpp"

namespace quorvane::facts {

namespace asio = boost::asio;

// The keys of `ids` at `manager`, from their Initialize logs at or below
// `last_block`: first in one request from block 0; where providers refuse that
// width, window by window downwards until every id is found. An id found
// nowhere is left out (the caller decides what that means); an answer with a
// log that is not one of the Initialize logs asked for is an error.
asio::awaitable<Result<std::map<chain::Hash32, swaps::PoolKey>>> find_pool_keys(endpoints::EndpointPool& pool,
                                                                                chain::Address manager,
                                                                                std::vector<chain::Hash32> ids,
                                                                                std::uint64_t last_block);

}  // namespace quorvane::facts
