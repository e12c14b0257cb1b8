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

// What of an answer a caller reads: an object's listed members, each as it is
// or itself cut down by `inner` (an object, or an array of objects), plus under
// kTextBytes about how many bytes the object's text took in full. Building
// only these spares a transaction's input and signature, a header's bloom and
// the like, which no reader looks at. Members are matched exactly.
struct Keep {
  struct Member {
    std::string_view name;
    const Keep* inner = nullptr;
  };
  std::vector<Member> members;
};
// Set by the decoder on every object it cuts down; an answer's own member of
// this name is dropped like any other unlisted one.
inline constexpr std::string_view kTextBytes = "quorvane:text_bytes";

// About how many bytes an object's JSON text takes, from its keys and string
// values: enough to weigh ways of reading against each other.
std::size_t approx_text_bytes(const boost::json::object& object);

struct RpcCall {
  std::string method;
  boost::json::array params;
  const Keep* keep = nullptr;  // what to build of the answer (all of it when null); static
};

// "[{...id: first_id}, {...id: first_id + 1}, ...]": every call, or those at `which`.
std::string encode_batch(const std::vector<RpcCall>& calls, std::uint64_t first_id);
std::string encode_batch(const std::vector<RpcCall>& calls, const std::vector<std::size_t>& which, std::uint64_t first_id);

// One result per call, in call order, each cut down by its call's `keep` (one
// per call, null for the whole answer). An answer that is not an array (an
// endpoint refusing batches answers one error object or garbage) is an error
// of the whole; a call without an answer of its id, or with two, gets an error
// of its own.
Result<std::vector<Result<boost::json::value>>> decode_batch(std::string_view body, const std::vector<const Keep*>& keeps,
                                                             std::uint64_t first_id);
// The same for calls without a `keep`.
Result<std::vector<Result<boost::json::value>>> decode_batch(std::string_view body, std::size_t calls,
                                                             std::uint64_t first_id);
// The general reading behind decode_batch, which takes over whenever the fast
// one declines an answer; apart for tests that compare the two.
Result<std::vector<Result<boost::json::value>>> decode_batch_general(std::string_view body,
                                                                     const std::vector<const Keep*>& keeps,
                                                                     std::uint64_t first_id);

// Whether a failed batch says the endpoint does not take batch arrays at all (as
// opposed to a passing failure worth retrying as a batch).
bool refuses_batches(const ErrorReport& whole);

}  // namespace quorvane::rpc
