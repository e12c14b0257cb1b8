#pragma once
// JSON-RPC batch arrays: several calls in one HTTP request, answered by one array
// matched back to the calls by id. No I/O here.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace quorvane::rpc {

struct RpcCall {
  std::string method;
  boost::json::array params;
};

// "[{...id: first_id}, {...id: first_id + 1}, ...]".
std::string encode_batch(const std::vector<RpcCall>& calls, std::uint64_t first_id);

// One result per call, in call order. An answer that is not an array (an endpoint
// refusing batches answers one error object or garbage) is an error of the whole;
// a call without an answer of its id, or with two, gets an error of its own.
Result<std::vector<Result<boost::json::value>>> decode_batch(std::string_view body, std::size_t calls,
                                                             std::uint64_t first_id);

// Whether a failed batch says the endpoint does not take batch arrays at all (as
// opposed to a passing failure worth retrying as a batch).
bool refuses_batches(const ErrorReport& whole);

}  // namespace quorvane::rpc
