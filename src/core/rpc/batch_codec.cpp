/*
 * Encodes RPC calls as one JSON-RPC batch and decodes the batch answer into one result per call.
 * The call at batch position k gets id first_id + k, and decoding maps each answer's id back to
 * that position, ignoring ids outside the range and turning a position answered twice into an
 * error. decode_batch first tries a fast simdjson reading that builds only what each position's
 * Keep asks for. It falls back to the Boost.JSON general reading whenever the fast one declines.
 * Both readings add kTextBytes, a size estimate of the answer object, to each object they cut.
 * refuses_batches judges from an error of the whole batch whether the endpoint refuses batches.
 */
#include "rpc/batch_codec.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <optional>

#include "chain/address.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/simdjson_parser.hpp"

namespace quorvane::rpc {

namespace json = boost::json;
namespace dom = simdjson::dom;

// Each member counts its key plus 4 for quotes and separators. A string adds its length plus 2, an
// array 2 plus 70 per element, and anything else 8. Example: {"a":"xy"} gives 2 + 5 + 4 = 11.
std::size_t approx_text_bytes(const json::object& object) {
  std::size_t n = 2;
  for (const auto& [key, v] : object) {
    n += key.size() + 4;
    if (v.is_string()) n += v.get_string().size() + 2;
    else if (v.is_array()) n += 2 + 70 * v.get_array().size();
    else n += 8;
  }
  return n;
}

std::string encode_batch(const std::vector<RpcCall>& calls, const std::vector<std::size_t>& which, std::uint64_t first_id) {
  std::string out = "[";
  // The reservation assumes about 160 bytes per request; longer requests only cost a regrowth.
  out.reserve(2 + 160 * which.size());
  for (std::size_t i = 0; i < which.size(); ++i) {
    if (i != 0) out += ',';
    const auto& call = calls[which[i]];
    // Ids follow batch position, not the index into calls. The keeps given to decode_batch must
    // therefore be in the same order as `which`, and the results come back in that order.
    append_request(out, first_id + i, call.method, call.params);
  }
  out += ']';
  return out;
}

std::string encode_batch(const std::vector<RpcCall>& calls, std::uint64_t first_id) {
  // The identity list 0..n-1 sends every call in order, so call k gets id first_id + k.
  std::vector<std::size_t> every(calls.size());
  for (std::size_t k = 0; k < every.size(); ++k) every[k] = k;
  return encode_batch(calls, every, first_id);
}

namespace {

// The call index an answer's id names, or nothing. Endpoints may echo ids as
// their decimal text: still ours.
std::optional<std::size_t> slot_of(std::optional<std::uint64_t> n, std::size_t calls, std::uint64_t first_id) {
  // Example: first_id 100 with 3 calls accepts ids 100 to 102, and ids 99 or 103 give nothing. The
  // subtraction runs only after the lower bound holds, so it cannot wrap.
  if (!n || *n < first_id || *n - first_id >= calls) return std::nullopt;
  return static_cast<std::size_t>(*n - first_id);
}

std::optional<std::uint64_t> id_text(std::string_view text) {
  // Text ids must be plain decimal digits of at most 20 characters, with no sign, no leading zero
  // unless the id is "0", and nothing after the digits.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), n).ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> id_number(const json::value& id) {
  if (id.is_uint64()) return id.get_uint64();
  // Negative integer ids never name a call, and doubles, booleans and the other types fall to
  // nothing.
  if (id.is_int64() && id.get_int64() >= 0) return static_cast<std::uint64_t>(id.get_int64());
  if (const auto* text = id.if_string()) return id_text(*text);
  return std::nullopt;
}

json::value cut(json::value value, const Keep& keep);

json::object cut_object(json::object& object, const Keep& keep) {
  // The size is measured before any member is moved out, because moving leaves the source values
  // emptied.
  const auto bytes = approx_text_bytes(object);
  json::object out;
  out.reserve(keep.members.size() + 1);
  for (const auto& m : keep.members) {
    auto* v = object.if_contains(m.name);
    if (v == nullptr) continue;
    // Members named in the Keep but absent from the answer are left out. Those with an inner Keep
    // are cut in turn, and the rest are moved over whole.
    out.emplace(m.name, m.inner != nullptr ? cut(std::move(*v), *m.inner) : std::move(*v));
  }
  out.emplace(kTextBytes, bytes);
  return out;
}

json::value cut(json::value value, const Keep& keep) {
  // An object is cut into a new object, and in an array only object items are cut. Other items,
  // and a scalar result, come back unchanged.
  if (auto* object = value.if_object()) return cut_object(*object, keep);
  if (auto* items = value.if_array()) {
    for (auto& item : *items) {
      if (auto* object = item.if_object()) item = cut_object(*object, keep);
    }
  }
  return value;
}

// One result per call from the answer's slots: an error for a call answered
// twice or not at all.
std::vector<Result<json::value>> in_call_order(std::vector<std::optional<Result<json::value>>>& slots,
                                               const std::vector<bool>& twice) {
  std::vector<Result<json::value>> out;
  out.reserve(slots.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    // A duplicate answer makes the call an error even though the first answer was stored, so the
    // two answers are never chosen between.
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

// ---- the fast reading: simdjson's DOM, and Boost.JSON values built only of
// what each call keeps. It declines (nothing) whatever the general reading
// would word as an error of the whole, and anything it does not read the same.

bool build(dom::element e, json::value& out, std::size_t depth);

// The result is built in place on out's storage and each child is given that same storage, so one
// arena holds the whole tree.
bool build_object(dom::object object, json::value& out, std::size_t depth) {
  auto& built = out.emplace_object();
  built.reserve(object.size());
  for (const auto field : object) {
    // Later duplicate members win, as in the general reading.
    json::value v(out.storage());
    // Any child that declines makes the whole fast reading decline.
    if (!build(field.value, v, depth + 1)) return false;
    built.insert_or_assign(field.key, std::move(v));
  }
  return true;
}

bool build(dom::element e, json::value& out, std::size_t depth) {
  // Too deep a value declines the fast reading, leaving the general reading to decide on the
  // answer.
  if (depth > kMaxJsonDepth) return false;
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      // value_unsafe is sound here because the switch has already checked the element's type.
      const dom::array items = e.get_array().value_unsafe();
      auto& built = out.emplace_array();
      built.reserve(items.size());
      for (const auto item : items) {
        // The slot is appended first so the child is built directly inside the array, on its
        // storage.
        built.emplace_back(nullptr);
        if (!build(item, built.back(), depth + 1)) return false;
      }
      return true;
    }
    case dom::element_type::OBJECT: return build_object(e.get_object().value_unsafe(), out, depth);
    case dom::element_type::INT64: out = e.get_int64().value_unsafe(); return true;
    case dom::element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
    // The two parsers may round a decimal fraction apart: the general reading
    // takes answers with one (endpoints send none where we read).
    case dom::element_type::DOUBLE: return false;
    case dom::element_type::STRING: out = e.get_string().value_unsafe(); return true;
    case dom::element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
    case dom::element_type::NULL_VALUE: out = nullptr; return true;
  }
  // Only a type missing from the switch reaches this line, and it declines as well.
  return false;
}

// This applies the same estimate as the Boost.JSON overload, so both readings report the same
// kTextBytes for one answer.
std::size_t approx_text_bytes(dom::object object) {
  std::size_t n = 2;
  for (const auto field : object) {
    n += field.key.size() + 4;
    switch (field.value.type()) {
      case dom::element_type::STRING: n += field.value.get_string().value_unsafe().size() + 2; break;
      case dom::element_type::ARRAY: n += 2 + 70 * field.value.get_array().value_unsafe().size(); break;
      default: n += 8; break;
    }
  }
  return n;
}

bool build_cut(dom::element e, const Keep& keep, json::value& out, std::size_t depth);

bool build_cut_object(dom::object object, const Keep& keep, json::value& out, std::size_t depth) {
  auto& built = out.emplace_object();
  built.reserve(keep.members.size() + 1);
  // Kept members follow the answer's order, and a later duplicate key replaces the earlier kept
  // value. Members not in the Keep are skipped without being built.
  for (const auto field : object) {
    for (const auto& m : keep.members) {
      if (field.key != m.name) continue;
      json::value v(out.storage());
      if (!(m.inner != nullptr ? build_cut(field.value, *m.inner, v, depth + 1) : build(field.value, v, depth + 1))) {
        return false;
      }
      built.insert_or_assign(m.name, std::move(v));
      break;
    }
  }
  // The estimate covers the whole answer object, including members the Keep dropped.
  built.insert_or_assign(kTextBytes, approx_text_bytes(object));
  return true;
}

bool build_cut(dom::element e, const Keep& keep, json::value& out, std::size_t depth) {
  if (depth > kMaxJsonDepth) return false;
  if (e.is_object()) return build_cut_object(e.get_object().value_unsafe(), keep, out, depth);
  // A scalar result under a Keep is built as is, matching cut's unchanged return.
  if (!e.is_array()) return build(e, out, depth);
  const dom::array items = e.get_array().value_unsafe();
  auto& built = out.emplace_array();
  built.reserve(items.size());
  for (const auto item : items) {
    built.emplace_back(nullptr);
    // Array items that are not objects are built whole, as cut leaves them.
    const bool ok = item.is_object() ? build_cut_object(item.get_object().value_unsafe(), keep, built.back(), depth + 1)
                                     : build(item, built.back(), depth + 1);
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> id_number(dom::element id) {
  switch (id.type()) {
    case dom::element_type::UINT64: return id.get_uint64().value_unsafe();
    case dom::element_type::INT64: {
      const auto n = id.get_int64().value_unsafe();
      if (n < 0) return std::nullopt;
      return static_cast<std::uint64_t>(n);
    }
    case dom::element_type::STRING: return id_text(id.get_string().value_unsafe());
    default: return std::nullopt;
  }
}

// Answers past this size leave the thread's parser at its usual size again.
constexpr std::size_t kKeptParserCapacity = 16u << 20;

std::optional<std::vector<Result<json::value>>> decode_fast(std::string_view body, const std::vector<const Keep*>& keeps,
                                                            std::uint64_t first_id) {
  // Each thread keeps one parser, reused between answers so its buffers are not reallocated every
  // time. The Shrink guard runs on every return path and replaces a parser that grew past 16 MiB.
  thread_local dom::parser parser = fast::depth_limited_parser();
  struct Shrink {
    ~Shrink() {
      if (parser.capacity() > kKeptParserCapacity) parser = fast::depth_limited_parser();
    }
  } shrink;
  dom::element doc;
  // Passing true lets simdjson copy the body into a padded buffer when needed, since a string_view
  // promises no padding. A parse failure declines.
  if (parser.parse(body.data(), body.size(), true).get(doc) != simdjson::SUCCESS) return std::nullopt;
  dom::array items;
  // A top-level value that is not an array declines, so the general reading can report a single
  // object or a refusal properly.
  if (doc.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;

  // The answers' values come from one arena, freed at once when the last of
  // them is gone: they are many small strings and objects read together.
  const json::storage_ptr arena = json::make_shared_resource<json::monotonic_resource>(body.size() / 2 + 1024);
  const std::size_t calls = keeps.size();
  std::vector<std::optional<Result<json::value>>> slots(calls);
  std::vector<bool> twice(calls, false);
  for (const auto item : items) {
    dom::object object;
    // Items that are not objects are skipped, as the general reading skips them.
    if (item.get_object().get(object) != simdjson::SUCCESS) continue;
    std::optional<dom::element> id, error, result;
    for (const auto field : object) {
      // A repeated id, error or result key replaces the earlier one.
      if (field.key == "id") id = field.value;
      else if (field.key == "error") error = field.value;
      else if (field.key == "result") result = field.value;
    }
    if (!id) continue;
    const auto k = slot_of(id_number(*id), calls, first_id);
    if (!k) continue;  // not an id we sent
    if (slots[*k]) {
      twice[*k] = true;
      continue;
    }
    // A non-null error takes precedence over any result, while a null error next to a result
    // counts as success.
    if (error && !error->is_null()) {
      json::value e;
      // Depth 2 accounts for the batch array and the answer object. The error value is built on
      // default storage, since error_object_report consumes it here.
      if (!build(*error, e, 2)) return std::nullopt;
      slots[*k].emplace(error_object_report(e));
    } else if (result) {
      json::value v(arena);
      const bool ok = keeps[*k] != nullptr ? build_cut(*result, *keeps[*k], v, 2) : build(*result, v, 2);
      if (!ok) return std::nullopt;
      slots[*k].emplace(std::move(v));
    } else {
      // Both members being absent still fills the slot, so the call is not also reported as
      // unanswered.
      slots[*k].emplace(ErrorReport(ErrorCause::Decode, "deserialization error: answer has neither a result nor an error"));
    }
  }
  return in_call_order(slots, twice);
}

}  // namespace

Result<std::vector<Result<json::value>>> decode_batch_general(std::string_view body, const std::vector<const Keep*>& keeps,
                                                              std::uint64_t first_id) {
  json::error_code ec;
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) {
    // The error quotes at most the first 200 bytes of the body.
    return ErrorReport(ErrorCause::Decode, "deserialization error: " + ec.message() + " in batch answer: " +
                                               std::string(body.substr(0, 200)));
  }
  if (const auto* obj = doc.if_object()) {
    // One object for a whole batch: the endpoint's refusal (or a stray answer).
    if (const auto* error = obj->if_contains("error")) return error_object_report(*error);
    return ErrorReport(ErrorCause::Decode, "batch answered by a single object, not an array");
  }
  auto* items = doc.if_array();
  if (items == nullptr) return ErrorReport(ErrorCause::Decode, "batch answer is not an array");

  const std::size_t calls = keeps.size();
  std::vector<std::optional<Result<json::value>>> slots(calls);
  std::vector<bool> twice(calls, false);
  for (auto& item : *items) {
    auto* obj = item.if_object();
    if (obj == nullptr) continue;
    const auto* id = obj->if_contains("id");
    if (id == nullptr) continue;
    const auto k = slot_of(id_number(*id), calls, first_id);
    if (!k) continue;  // not an id we sent
    if (slots[*k]) {
      twice[*k] = true;
      continue;
    }
    // response_result decides from the whole item whether it is an error. Only the result member
    // is taken afterwards.
    auto result = response_result(item);
    if (!result.ok()) {
      slots[*k].emplace(std::move(result).error());
      continue;
    }
    // The answer lives in `doc`, which we own: move it out rather than copy.
    json::value v = std::move((*obj)["result"]);
    slots[*k].emplace(keeps[*k] != nullptr ? cut(std::move(v), *keeps[*k]) : std::move(v));
  }
  return in_call_order(slots, twice);
}

Result<std::vector<Result<json::value>>> decode_batch(std::string_view body, const std::vector<const Keep*>& keeps,
                                                      std::uint64_t first_id) {
  // When the fast reading declines, the whole body is parsed a second time by the general reading.
  if (auto fast = decode_fast(body, keeps, first_id)) return std::move(*fast);
  return decode_batch_general(body, keeps, first_id);
}

Result<std::vector<Result<json::value>>> decode_batch(std::string_view body, std::size_t calls, std::uint64_t first_id) {
  // With no Keep for any call, every result is returned whole.
  return decode_batch(body, std::vector<const Keep*>(calls, nullptr), first_id);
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
      // Only the first 256 characters of the detail are lower-cased and searched. Any mention of
      // "batch" counts as refusal, as do the codes -32600 and -32700.
      const std::string m = chain::ascii_lower(std::string_view(origin->detail).substr(0, 256));
      return m.find("batch") != std::string::npos || origin->code == -32600 || origin->code == -32700;
    }
    case ErrorCause::Decode:
      // Any decode error of the whole batch, such as one for a single-object answer, is taken as
      // refusal.
      return true;
    default:
      return false;
  }
}

}  // namespace quorvane::rpc
