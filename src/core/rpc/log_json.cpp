/*
 * Turns JSON-RPC answers into chain records (logs, blocks, transactions, raw bytes, quantities)
 * and builds the params of eth_getLogs and eth_call. Log objects are read in one pass by
 * log_from_object. logs_from_json adds the position check and drops removed logs. logs_from_answer
 * first tries fast_logs_from_answer on the raw text and parses the whole body only when that gives
 * nothing. The helpers read_quantity and read_fixed signal a bad value by returning false and
 * filling a caller-owned optional error, which the caller moves out and returns as a Decode
 * ErrorReport.
 */
#include "log_json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "chain/hex.hpp"
#include "json_rpc_message.hpp"
#include "log_answer_fast.hpp"
#include "printable.hpp"

namespace quorvane::rpc {

namespace json = boost::json;

namespace {

// Views the parsed string's characters in place, so the hex readers work without copying them.
std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// A value shown in an error, cut short: it may be a whole unexpected answer.
std::string excerpt(const json::value& v) {
  // The serialized text is capped at 200 characters: a 500-character value becomes its first 200
  // characters plus "...", 203 in all.
  std::string text = json::serialize(v);
  if (text.size() > 200) {
    text.resize(200);
    text += "...";
  }
  return text;
}

// For example field_error("log", "data", "is not hex bytes") gives "deserialization error: log
// field 'data' is not hex bytes".
ErrorReport field_error(std::string_view record, std::string_view field, std::string_view problem) {
  std::string text = "deserialization error: ";
  text += record;
  text += " field '";
  text += field;
  text += "' ";
  text += problem;
  return ErrorReport(ErrorCause::Decode, std::move(text));
}

// A required or optional hex quantity. Returns false (and sets `error`) on a bad value.
bool read_quantity(const json::value& v, std::string_view record, std::string_view field,
                   std::optional<std::uint64_t>& out, std::optional<ErrorReport>& error) {
  // Null is accepted and leaves `out` untouched, so a null field reads as absent; whether absence
  // is an error is decided by the caller afterwards.
  if (v.is_null()) return true;
  const auto* s = v.if_string();
  if (s == nullptr) {
    error = field_error(record, field, "is not a hex string");
    return false;
  }
  // A failed parse leaves `out` empty, which the next check turns into an error.
  out = chain::parse_quantity(view(*s));
  if (!out) {
    error = field_error(record, field, "is not a hex quantity");
    return false;
  }
  return true;
}

// Unlike read_quantity this refuses null; callers whose field may be null test for it first
// (transactionHash, to). The message names N, the array's size.
template <std::size_t N>
bool read_fixed(const json::value& v, std::string_view record, std::string_view field,
                std::array<std::uint8_t, N>& out, std::optional<ErrorReport>& error) {
  const auto* s = v.if_string();
  if (s == nullptr || !chain::from_hex_exact(view(*s), out)) {
    error = field_error(record, field, "is not " + std::to_string(N) + " bytes of hex");
    return false;
  }
  return true;
}

Result<chain::Log> log_from_object(const json::object& obj) {
  constexpr std::string_view kRecord = "log";
  chain::Log log;
  // Log's fields start default-constructed, so these flags are what tells a missing required field
  // from one that was read; they are checked after the loop.
  bool has_address = false, has_topics = false, has_data = false;
  std::optional<ErrorReport> error;
  // One pass over the members instead of a lookup per field: logs come by the
  // hundred thousand.
  for (const auto& member : obj) {
    // Keys matching none of the branches below are ignored.
    const std::string_view key(member.key().data(), member.key().size());
    const json::value& v = member.value();
    if (key == "address") {
      if (!read_fixed(v, kRecord, key, log.address, error)) return std::move(*error);
      has_address = true;
    } else if (key == "topics") {
      const auto* topics = v.if_array();
      if (topics == nullptr) return field_error(kRecord, key, "is not a list");
      // The topic list is sized before filling in place; an empty array yields no topics but still
      // counts as present.
      log.topics.resize(topics->size());
      for (std::size_t i = 0; i < topics->size(); ++i) {
        // The first bad topic fails the whole log; the message names the field, not the topic's
        // position.
        if (!read_fixed((*topics)[i], kRecord, key, log.topics[i], error)) return std::move(*error);
      }
      has_topics = true;
    } else if (key == "data") {
      const auto* s = v.if_string();
      // A non-string and a string that is not hex both end in the same error.
      auto bytes = s ? chain::from_hex(view(*s)) : std::nullopt;
      if (!bytes) return field_error(kRecord, key, "is not hex bytes");
      log.data = std::move(*bytes);
      has_data = true;
    } else if (key == "blockNumber") {
      if (!read_quantity(v, kRecord, key, log.block_number, error)) return std::move(*error);
    } else if (key == "logIndex") {
      if (!read_quantity(v, kRecord, key, log.log_index, error)) return std::move(*error);
    } else if (key == "removed") {
      if (!v.is_null() && !v.is_bool()) return field_error(kRecord, key, "is not a boolean");
      // Null reads as not removed.
      log.removed = v.is_bool() && v.get_bool();
    } else if (key == "transactionHash") {
      // A null hash leaves transaction_hash absent, as for a pending log.
      if (!v.is_null()) {
        chain::Hash32 hash;
        if (!read_fixed(v, kRecord, key, hash, error)) return std::move(*error);
        log.transaction_hash = hash;
      }
    }
  }
  // Required fields are checked in this order, so a log lacking all three reports address.
  if (!has_address) return field_error(kRecord, "address", "is missing");
  if (!has_topics) return field_error(kRecord, "topics", "is missing");
  if (!has_data) return field_error(kRecord, "data", "is missing");
  return log;
}

// A log in an eth_getLogs answer must say where it sits: without its transaction
// hash and index every such log gets the same identity and all but one would be
// dropped as duplicates; without a block it cannot be placed. Such logs (pending,
// or a malformed answer) make the whole answer a failure of that endpoint.
std::optional<ErrorReport> position_error(const chain::Log& log) {
  constexpr std::string_view kRecord = "log";
  // The order decides which field is named: a log lacking all three reports transactionHash.
  if (!log.transaction_hash) return field_error(kRecord, "transactionHash", "is missing");
  if (!log.log_index) return field_error(kRecord, "logIndex", "is missing");
  if (!log.block_number) return field_error(kRecord, "blockNumber", "is missing");
  return std::nullopt;
}

}  // namespace

Result<chain::Log> log_from_json(const json::value& value) {
  const auto* obj = value.if_object();
  // Unlike logs_from_json, this accepts logs without a position; only the three required fields
  // must be present.
  if (obj == nullptr) return ErrorReport(ErrorCause::Decode, "deserialization error: a log is not an object");
  return log_from_object(*obj);
}

Result<std::vector<chain::Log>> logs_from_json(const json::value& value) {
  const auto* arr = value.if_array();
  if (arr == nullptr) return ErrorReport(ErrorCause::Decode, "deserialization error: eth_getLogs result is not a list");
  std::vector<chain::Log> logs;
  // Room is reserved for every entry even though removed logs are dropped below.
  logs.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const auto* obj = (*arr)[i].if_object();
    // The message names the entry, e.g. "log 3 is not an object".
    if (obj == nullptr) return ErrorReport(ErrorCause::Decode, "deserialization error: log " + std::to_string(i) + " is not an object");
    auto log = log_from_object(*obj);
    if (log.ok()) {
      // The position check runs only on a log that decoded, and stores its error in the same
      // Result so a single failure path follows.
      if (auto error = position_error(*log)) log = std::move(*error);
    }
    // The message gains the entry's index, e.g. "... is missing (log 7)", and the first failing
    // entry fails the whole answer.
    if (!log.ok()) return log.error().wrap(log.error().message() + " (log " + std::to_string(i) + ")");
    // Removed logs are still decoded and position-checked, so a bad removed log also fails the
    // answer, but they are not returned.
    if (!log->removed) logs.push_back(std::move(log).value());
  }
  return logs;
}

Result<std::vector<chain::Log>> logs_from_answer(std::string_view body, std::optional<std::uint64_t> expected_id) {
  // Whatever the fast reader gives back is returned as is; only when it gives nothing is the body
  // parsed in full.
  if (auto logs = fast_logs_from_answer(body, expected_id)) return std::move(*logs);
  // Anything the fast path does not take (errors, odd shapes) goes through the
  // general reading, which also words the errors. The whole document lives in one arena that is dropped at once.
  json::monotonic_resource arena(body.size() + 1024);
  // Parsing into an error code keeps a malformed body from throwing.
  json::error_code ec;
  // Every allocation of `doc` comes from the stack arena, sized from the body plus 1024 bytes, so
  // `doc` and anything pointing into it are valid only until this function returns.
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec, json::storage_ptr(&arena));
  if (ec) {
    // At most the first 200 bytes of the body are quoted, passed through printable.
    return ErrorReport(ErrorCause::Decode, "deserialization error: " + ec.message() + " in answer: " + printable(body.substr(0, 200)));
  }
  // A failure here is returned unchanged; on success the result points into `doc`.
  auto result = response_result(doc);
  if (!result.ok()) return std::move(result).error();
  // The answer's id is compared only when the caller passes one.
  if (expected_id) {
    const auto* id = doc.as_object().if_contains("id");
    if (!answer_id_matches(id, *expected_id)) return answer_id_mismatch(id, *expected_id);
  }
  // The logs are decoded here, while `doc` and the arena still live.
  return logs_from_json(*result.value());
}

Result<std::optional<chain::Block>> block_from_json(const json::value& value) {
  // A null result is a success holding no block.
  if (value.is_null()) return std::optional<chain::Block>();
  const auto* obj = value.if_object();
  if (obj == nullptr) return ErrorReport(ErrorCause::Decode, "deserialization error: a block is not an object");
  constexpr std::string_view kRecord = "block";
  std::optional<std::uint64_t> number, timestamp;
  std::optional<ErrorReport> error;
  // A missing or null number stays absent and is then reported as missing below; a present but
  // malformed one fails at once.
  if (const auto* v = obj->if_contains("number")) {
    if (!read_quantity(*v, kRecord, "number", number, error)) return std::move(*error);
  }
  if (const auto* v = obj->if_contains("timestamp")) {
    if (!read_quantity(*v, kRecord, "timestamp", timestamp, error)) return std::move(*error);
  }
  if (!number) return field_error(kRecord, "number", "is missing");
  if (!timestamp) return field_error(kRecord, "timestamp", "is missing");
  return std::optional<chain::Block>(chain::Block{*number, *timestamp});
}

Result<std::optional<chain::Transaction>> transaction_from_json(const json::value& value) {
  if (value.is_null()) return std::optional<chain::Transaction>();
  const auto* obj = value.if_object();
  if (obj == nullptr) return ErrorReport(ErrorCause::Decode, "deserialization error: a transaction is not an object");
  constexpr std::string_view kRecord = "transaction";
  chain::Transaction tx;
  std::optional<ErrorReport> error;
  // hash and from must both be present; a null value fails read_fixed as not being hex of the
  // right length.
  const auto* hash = obj->if_contains("hash");
  if (hash == nullptr) return field_error(kRecord, "hash", "is missing");
  if (!read_fixed(*hash, kRecord, "hash", tx.hash, error)) return std::move(*error);
  const auto* from = obj->if_contains("from");
  if (from == nullptr) return field_error(kRecord, "from", "is missing");
  if (!read_fixed(*from, kRecord, "from", tx.from, error)) return std::move(*error);
  // A missing or null `to` leaves it absent; any other value must be valid hex.
  if (const auto* to = obj->if_contains("to"); to && !to->is_null()) {
    chain::Address address;
    if (!read_fixed(*to, kRecord, "to", address, error)) return std::move(*error);
    tx.to = address;
  }
  return std::optional<chain::Transaction>(tx);
}

json::array log_filter_params(const chain::LogFilter& filter) {
  json::object criteria;
  // The range goes out as hex quantities.
  criteria["fromBlock"] = chain::to_quantity(filter.from_block);
  criteria["toBlock"] = chain::to_quantity(filter.to_block);
  if (filter.address) criteria["address"] = chain::to_hex(*filter.address);
  if (!filter.topic0.empty()) {
    json::array accepted;
    accepted.reserve(filter.topic0.size());
    for (const auto& t : filter.topic0) accepted.emplace_back(chain::to_hex(t));
    // The accepted topics form one inner list, so two topics t0 and t1 give "topics": [[t0, t1]]:
    // the first topic must be one of them and later topics are left free.
    criteria["topics"] = json::array{json::value(std::move(accepted))};
  }
  return json::array{json::value(std::move(criteria))};
}

json::array eth_call_params(const chain::Address& to, chain::ByteView data, std::optional<std::uint64_t> block) {
  json::object call;
  call["to"] = chain::to_hex(to);
  call["input"] = chain::to_hex(data);
  json::array params;
  params.reserve(2);
  params.emplace_back(std::move(call));
  // With no block the call runs against "latest"; otherwise the number is sent as a hex quantity.
  params.emplace_back(block ? chain::to_quantity(*block) : std::string("latest"));
  return params;
}

Result<chain::Bytes> bytes_from_json(const json::value& value) {
  const auto* s = value.if_string();
  // A non-string and a string that is not hex give the same message, quoting the value through
  // excerpt.
  if (s == nullptr) return ErrorReport(ErrorCause::Decode, "deserialization error: expected hex bytes, got " + excerpt(value));
  auto bytes = chain::from_hex(view(*s));
  if (!bytes) return ErrorReport(ErrorCause::Decode, "deserialization error: expected hex bytes, got " + excerpt(value));
  return std::move(*bytes);
}

Result<std::uint64_t> quantity_from_json(const json::value& value) {
  const auto* s = value.if_string();
  // A non-string value is treated like an unparsable one.
  auto q = s ? chain::parse_quantity(view(*s)) : std::nullopt;
  if (!q) return ErrorReport(ErrorCause::Decode, "deserialization error: expected a hex quantity, got " + excerpt(value));
  return *q;
}

}  // namespace quorvane::rpc
