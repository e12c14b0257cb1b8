// JSON-RPC batch answers matched back to their calls by id, and the reading of a
// whole-batch failure as the endpoint refusing batches. The first input byte is
// the number of calls, the second the first call's id; the rest is the answer.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "rpc/batch_codec.hpp"

namespace json = boost::json;
using namespace quorvane;

// A value without the decoder's size estimates, which may differ where an
// answer repeats a member (the fast reading counts both).
json::value without_sizes(json::value v) {
  if (auto* o = v.if_object()) {
    o->erase(rpc::kTextBytes);
    for (auto& [key, member] : *o) member = without_sizes(std::move(member));
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) item = without_sizes(std::move(item));
  }
  return v;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t calls = data[0];
  const std::uint64_t first_id = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  auto out = rpc::decode_batch(body, calls, first_id);

  // The fast reading reads every answer as the general one does, with or
  // without cutting answers down.
  static const rpc::Keep kept{{{"hash"}, {"from"}, {"transactions", &kept}}};
  std::vector<const rpc::Keep*> keeps(calls, nullptr);
  for (std::size_t k = 1; k < calls; k += 2) keeps[k] = &kept;
  const auto fast = rpc::decode_batch(body, keeps, first_id);
  const auto general = rpc::decode_batch_general(body, keeps, first_id);
  FUZZ_CHECK(fast.ok() == general.ok());
  if (fast.ok()) {
    for (std::size_t k = 0; k < calls; ++k) {
      const auto& a = fast.value()[k];
      const auto& b = general.value()[k];
      FUZZ_CHECK(a.ok() == b.ok());
      if (a.ok()) FUZZ_CHECK(without_sizes(a.value()) == without_sizes(b.value()));
      else FUZZ_CHECK(a.error().message() == b.error().message());
    }
  } else {
    FUZZ_CHECK(fast.error().message() == general.error().message());
  }
  json::error_code ec;
  const json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (!out.ok()) {
    FUZZ_CHECK(!out.error().message().empty());
    // Only an answer that is not an array fails as a whole.
    FUZZ_CHECK(ec || !doc.is_array());
    // Text that is no JSON at all is an endpoint that does not speak batches.
    const bool refuses = rpc::refuses_batches(out.error());
    if (ec) FUZZ_CHECK(refuses);
    return 0;
  }
  FUZZ_CHECK(!ec && doc.is_array());
  FUZZ_CHECK(out.value().size() == calls);

  // The same ids answered in reverse order (each result its call's index, as
  // Boost.JSON writes some numbers it will not read back) match the same calls.
  std::string again = "[";
  for (std::size_t k = calls; k-- > 0;) {
    const auto& r = out.value()[k];
    if (!r.ok()) {
      FUZZ_CHECK(!r.error().message().empty());
      continue;
    }
    if (again.size() > 1) again += ',';
    again += R"({"jsonrpc":"2.0","id":)" + std::to_string(first_id + k) + R"(,"result":)" + std::to_string(k) + "}";
  }
  again += ']';
  auto reread = rpc::decode_batch(again, calls, first_id);
  FUZZ_CHECK(reread.ok() && reread.value().size() == calls);
  for (std::size_t k = 0; k < calls; ++k) {
    const auto& after = reread.value()[k];
    FUZZ_CHECK(out.value()[k].ok() == after.ok());
    if (after.ok()) FUZZ_CHECK(after.value().is_int64() && after.value().get_int64() == static_cast<std::int64_t>(k));
  }
  return 0;
}
