// The general (Boost.JSON) reading of JSON-RPC answers into chain records: logs,
// blocks, transactions, quantities and bytes, and the whole eth_getLogs answer
// path as the provider calls it.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_json.hpp"

namespace json = boost::json;
using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto logs = rpc::logs_from_answer(body);
  if (!logs.ok()) FUZZ_CHECK(!logs.error().message().empty());

  json::error_code ec;
  const json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return 0;
  // The result of any answer, read as each record an answer may carry.
  auto result = rpc::response_result(doc);
  const json::value& value = result.ok() ? *result.value() : doc;
  (void)rpc::logs_from_json(value);
  (void)rpc::log_from_json(value);
  (void)rpc::block_from_json(value);
  (void)rpc::transaction_from_json(value);
  (void)rpc::bytes_from_json(value);
  (void)rpc::quantity_from_json(value);
  return 0;
}
