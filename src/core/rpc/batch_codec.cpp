#include "rpc/batch_codec.hpp"

#include <boost/json/parse.hpp>
#include <charconv>

#include "chain/address.hpp"
#include "rpc/json_rpc_message.hpp"

namespace quorvane::rpc {

namespace json = boost::json;

std::string encode_batch(const std::vector<RpcCall>& calls, std::uint64_t first_id) {
  std::string out = "[";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i != 0) out += ',';
    out += encode_request(first_id + i, calls[i].method, calls[i].params);
  }
  out += ']';
  return out;
}

Result<std::vector<Result<json::value>>> decode_batch(std::string_view body, std::size_t calls, std::uint64_t first_id) {
  json::error_code ec;
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) {
    return ErrorReport(ErrorCause::Decode, "deserialization error: " + ec.message() + " in batch answer: " +
                                               std::string(body.substr(0, 200)));
  }
  if (const auto* obj = doc.if_object()) {
    // One object for a whole batch: the endpoint's refusal (or a stray answer).
    if (const auto* error = obj->if_contains("error")) return error_object_report(*error);
    return ErrorReport(ErrorCause::Decode, "batch answered by a single object, not an array");
  }
  const auto* items = doc.if_array();
  if (items == nullptr) return ErrorReport(ErrorCause::Decode, "batch answer is not an array");

  std::vector<std::optional<Result<json::value>>> slots(calls);
  std::vector<bool> twice(calls, false);
  for (const auto& item : *items) {
    const auto* obj = item.if_object();
    if (obj == nullptr) continue;
    const auto* id = obj->if_contains("id");
    if (id == nullptr) continue;
    // Endpoints may echo ids as their decimal text: still ours.
    std::uint64_t n = 0;
    if (id->is_uint64()) {
      n = id->get_uint64();
    } else if (id->is_int64() && id->get_int64() >= 0) {
      n = static_cast<std::uint64_t>(id->get_int64());
    } else if (const auto* text = id->if_string(); text != nullptr && !text->empty() && text->size() <= 20 &&
                                                   (text->size() == 1 || text->front() != '0')) {
      const char* first = text->data();
      const char* last = first + text->size();
      if (std::from_chars(first, last, n).ptr != last) continue;
    } else {
      continue;  // not an id we sent
    }
    if (n < first_id || n - first_id >= calls) continue;
    const std::size_t k = n - first_id;
    if (slots[k]) {
      twice[k] = true;
      continue;
    }
    auto result = response_result(item);
    if (result.ok()) {
      slots[k].emplace(json::value(*result.value()));
    } else {
      slots[k].emplace(std::move(result).error());
    }
  }
  std::vector<Result<json::value>> out;
  out.reserve(calls);
  for (std::size_t k = 0; k < calls; ++k) {
    if (twice[k]) {
      out.emplace_back(ErrorReport(ErrorCause::Decode, "batch answer holds two answers for one call"));
    } else if (!slots[k]) {
      out.emplace_back(ErrorReport(ErrorCause::Decode, "batch answer lacks the answer to a call"));
    } else {
      out.push_back(std::move(*slots[k]));
    }
  }
  return out;
}

bool refuses_batches(const ErrorReport& whole) {
  const auto& origin = whole.origin();
  if (!origin) return false;
  switch (origin->cause) {
    case ErrorCause::HttpStatus:
      // 413 too large, 400/405/415 not understood; 429 and 5xx are passing.
      return origin->code == 400 || origin->code == 405 || origin->code == 413 || origin->code == 415 ||
             origin->code == 501;
    case ErrorCause::JsonRpc: {
      const std::string m = chain::ascii_lower(std::string_view(origin->detail).substr(0, 256));
      return m.find("batch") != std::string::npos || origin->code == -32600 || origin->code == -32700;
    }
    case ErrorCause::Decode:
      return true;
    default:
      return false;
  }
}

}  // namespace quorvane::rpc
