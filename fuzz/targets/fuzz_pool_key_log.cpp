// V4 pool keys from an eth_getLogs answer of Initialize logs: any log is read
// or refused, and a key that is read always hashes to the id its log names.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "facts/pool_key_log.hpp"
#include "fuzz_check.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_json.hpp"

namespace json = boost::json;
using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  json::error_code ec;
  const json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return 0;
  auto result = rpc::response_result(doc);
  const json::value& value = result.ok() ? *result.value() : doc;
  auto logs = rpc::logs_from_json(value);
  if (!logs.ok()) return 0;
  for (const auto& log : *logs) {
    // The emitter of the log itself, and another one.
    for (const auto& manager : {log.address, chain::Address{}}) {
      auto read = facts::read_initialize(log, manager);
      if (!read.ok()) {
        FUZZ_CHECK(!read.error().message().empty());
        continue;
      }
      FUZZ_CHECK(manager == log.address);
      FUZZ_CHECK(facts::pool_id_of(read->second) == read->first);
      FUZZ_CHECK(read->first == log.topics[1]);
    }
  }
  return 0;
}
