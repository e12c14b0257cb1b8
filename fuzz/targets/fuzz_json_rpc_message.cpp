// JSON-RPC answers: single answers, batches (arrays) and error objects as any
// endpoint may word them.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "rpc/json_rpc_message.hpp"

namespace json = boost::json;
using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = rpc::parse_response(body);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().message().empty());
    FUZZ_CHECK(parsed.error().origin().has_value());
  }

  json::error_code ec;
  const json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return 0;
  // A batch answer: each member read as an answer of its own.
  if (const auto* batch = doc.if_array()) {
    for (const auto& answer : *batch) (void)rpc::response_result(answer);
  }
  // Any value as an error object, as a node might send it.
  const auto report = rpc::error_object_report(doc);
  FUZZ_CHECK(report.message().starts_with("server returned an error response: error code "));
  return 0;
}
