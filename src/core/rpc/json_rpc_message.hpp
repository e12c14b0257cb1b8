#pragma once
// JSON-RPC 2.0 request text and answer reading, without any I/O.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorvane::rpc {

// {"jsonrpc":"2.0","id":id,"method":method,"params":params}
std::string encode_request(std::uint64_t id, std::string_view method, const boost::json::array& params);
// The same written onto the end of `out`.
void append_request(std::string& out, std::uint64_t id, std::string_view method, const boost::json::array& params);

// "server returned an error response: error code {code}: {message}" (and
// ", data: {data}" when the error object carries data).
std::string error_object_text(const boost::json::value& error);
// The same text as a report whose origin is the error object (a revert or a
// JSON-RPC error with its code and the endpoint's own message).
ErrorReport error_object_report(const boost::json::value& error);

// The `result` member of a parsed answer, or the error the answer carries. A
// null result is a value.
Result<const boost::json::value*> response_result(const boost::json::value& answer);

// Parses answer text and returns its result; malformed text gives
// "deserialization error: ...". With `expected_id`, an answer carrying a result
// must carry that id: an answer to some other request is refused.
Result<boost::json::value> parse_response(std::string_view body, std::optional<std::uint64_t> expected_id = std::nullopt);

// Whether an answer's `id` member (null when absent) is the request's: the number
// itself, or its decimal text from endpoints that echo ids as strings.
bool answer_id_matches(const boost::json::value* id, std::uint64_t expected);
ErrorReport answer_id_mismatch(const boost::json::value* id, std::uint64_t expected);

}  // namespace quorvane::rpc
