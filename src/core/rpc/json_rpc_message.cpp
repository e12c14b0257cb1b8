/*
 * Builds JSON-RPC 2.0 request text and reads answers without any I/O. Requests are written piece
 * by piece onto one string, with the method and params streamed through Boost.JSON's serializer.
 * Answers are parsed into a document; response_result then picks out the result or turns the error
 * object into a report, and parse_response can check the id before moving the result out.
 * error_object_report words the error and sorts it into a revert or a plain JSON-RPC error.
 */
#include "json_rpc_message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <charconv>
#include <optional>

#include "chain/address.hpp"
#include "printable.hpp"

namespace quorvane::rpc {

namespace json = boost::json;

namespace {

// Serialized straight onto `out`: a batch of many calls builds no string per call.
template <class T>
void append_json(std::string& out, const T& value) {
  json::serializer writer;
  writer.reset(value);
  char buffer[512];
  // read() hands back at most 512 bytes each time until done(), so a value of any size is written
  // without a separate string for it.
  while (!writer.done()) {
    const auto part = writer.read(buffer, sizeof buffer);
    out.append(part.data(), part.size());
  }
}

}  // namespace

void append_request(std::string& out, std::uint64_t id, std::string_view method, const json::array& params) {
  out += R"({"jsonrpc":"2.0","id":)";
  // A uint64 has at most 20 decimal digits, so 24 bytes always hold it and to_chars cannot run out
  // of room here.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(digits, end);
  out += R"(,"method":)";
  // Going through the serializer escapes any quote or control character in the method as JSON
  // string text.
  append_json(out, json::string_view(method.data(), method.size()));
  out += R"(,"params":)";
  append_json(out, &params);
  out += '}';
}

std::string encode_request(std::uint64_t id, std::string_view method, const json::array& params) {
  std::string out;
  // Only a size guess: 64 bytes for the fixed text and the id, plus 80 per parameter. For example,
  // "eth_call" with two params reserves 64+8+160 = 232 bytes, and the string still grows if that
  // is short.
  out.reserve(64 + method.size() + 80 * params.size());
  append_request(out, id, method, params);
  return out;
}

ErrorReport error_object_report(const json::value& error) {
  std::string code = "unknown";
  std::optional<std::int64_t> number;
  std::string message;
  const json::value* data = nullptr;
  if (const auto* obj = error.if_object()) {
    if (const auto* c = obj->if_contains("code")) {
      // Only a signed code keeps its number for the revert test and the report. A uint64 too large
      // for int64 is shown but leaves the report's code at 0, and any other JSON is shown
      // serialized.
      if (c->is_int64()) {
        number = c->get_int64();
        code = std::to_string(*number);
      } else if (c->is_uint64()) {
        code = std::to_string(c->get_uint64());
      } else {
        code = json::serialize(*c);
      }
    }
    if (const auto* m = obj->if_contains("message")) {
      // The endpoint's own words, escaped: they end up in logs and exceptions.
      message = m->is_string() ? printable(m->get_string()) : json::serialize(*m);
    }
    // A null data member counts as absent and adds nothing to the text.
    if (const auto* d = obj->if_contains("data"); d && !d->is_null()) data = d;
  } else {
    // An error that is not an object is shown whole as the message, and the code stays "unknown".
    message = json::serialize(error);
  }
  std::string text = "server returned an error response: error code " + code + ": " + message;
  if (data != nullptr) {
    text += ", data: ";
    text += json::serialize(*data);
  }
  // Code 3 is the standard revert code; other nodes say so in the message. Revert
  // data stays out of the decision: its hex can spell any number.
  if (number == 3 || chain::ascii_lower(message).find("revert") != std::string::npos) {
    return ErrorReport(ErrorCause::Revert, std::move(text), number.value_or(0), std::move(message));
  }
  return ErrorReport(ErrorCause::JsonRpc, std::move(text), number.value_or(0), std::move(message));
}

std::string error_object_text(const json::value& error) { return error_object_report(error).message(); }

Result<const json::value*> response_result(const json::value& answer) {
  const auto* obj = answer.if_object();
  if (obj == nullptr) {
    return ErrorReport(ErrorCause::Decode, "deserialization error: expected a JSON-RPC answer object, got " +
                       std::string(answer.is_array() ? "an array" : "a scalar"));
  }
  // A non-null error wins even when a result is also present; "error": null counts as no error.
  if (const auto* error = obj->if_contains("error"); error && !error->is_null()) {
    return error_object_report(*error);
  }
  if (const auto* result = obj->if_contains("result")) return result;
  return ErrorReport(ErrorCause::Decode, "deserialization error: answer has neither a result nor an error");
}

bool answer_id_matches(const json::value* id, std::uint64_t expected) {
  if (id == nullptr) return false;
  if (const auto* n = id->if_uint64()) return *n == expected;
  // A negative id never matches, since request ids are unsigned.
  if (const auto* n = id->if_int64()) return *n >= 0 && static_cast<std::uint64_t>(*n) == expected;
  // A string id must be exactly the decimal text: "7" matches 7, while "07" or "7.0" does not.
  if (const auto* s = id->if_string()) return *s == std::to_string(expected);
  return false;
}

ErrorReport answer_id_mismatch(const json::value* id, std::uint64_t expected) {
  std::string seen = id == nullptr ? std::string("none") : json::serialize(*id);
  // A long id is cut to 40 characters plus "..." so that a huge value cannot swell the message.
  if (seen.size() > 40) seen = seen.substr(0, 40) + "...";
  return ErrorReport(ErrorCause::Decode, "deserialization error: the answer's id " + seen +
                                             " is not the request's id " + std::to_string(expected));
}

Result<json::value> parse_response(std::string_view body, std::optional<std::uint64_t> expected_id) {
  json::error_code ec;
  // The error_code overload reports bad text in `ec` instead of throwing.
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) {
    // Only the first 200 bytes of the body go into the message, escaped, so a huge or binary
    // answer cannot flood logs.
    return ErrorReport(ErrorCause::Decode,
                       "deserialization error: " + ec.message() + " in answer: " + printable(body.substr(0, 200)));
  }
  auto result = response_result(doc);
  if (!result.ok()) return std::move(result).error();
  if (expected_id) {
    // response_result succeeds only on an object, so as_object cannot throw here.
    const auto* id = doc.as_object().if_contains("id");
    if (!answer_id_matches(id, *expected_id)) return answer_id_mismatch(id, *expected_id);
  }
  // The result lives in `doc`, which we own: move it out rather than copy.
  return json::value(std::move(doc.as_object()["result"]));
}

}  // namespace quorvane::rpc
