// The two eth_getLogs answer readers side by side: what the fast one accepts,
// the general one accepts with the same logs, and what the general one refuses
// the fast one refuses. The fast one may decline more (escapes, non-ASCII text,
// decimal fractions, numbers beyond 64 bits, a repeated "result" member): the caller then reads the answer the general way, so
// the provider always ends up with the general reading, which is checked last.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_answer_fast.hpp"
#include "rpc/log_json.hpp"

namespace json = boost::json;
using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto fast = rpc::fast_logs_from_answer(body);

  std::optional<std::vector<chain::Log>> general;
  json::error_code ec;
  const json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (!ec) {
    if (auto result = rpc::response_result(doc); result.ok()) {
      if (auto logs = rpc::logs_from_json(*result.value()); logs.ok()) general = std::move(logs).value();
    }
  }
  if (fast) FUZZ_CHECK(general.has_value() && *fast == *general);
  // What the provider ends up with is the general reading, whichever path took it.
  auto combined = rpc::logs_from_answer(body);
  FUZZ_CHECK(combined.ok() == general.has_value());
  if (general) FUZZ_CHECK(combined.value() == *general);
  return 0;
}
