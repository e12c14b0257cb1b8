// Multicall3 aggregate3 answers and call data, and the revert and number words
// read from them. The first input byte is the number of calls the answer is
// expected to hold.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "rpc/multicall.hpp"

using namespace quorvane;
namespace mc = rpc::multicall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t expected = data[0];
  const chain::ByteView answer(data + 1, size - 1);

  auto results = mc::decode_aggregate3(answer, expected);
  if (results.ok()) {
    FUZZ_CHECK(results.value().size() == expected);
    // What decodes re-encodes canonically and decodes to the same results.
    const auto again = mc::decode_aggregate3(mc::encode_aggregate3_results(results.value()), expected);
    FUZZ_CHECK(again.ok() && again.value() == results.value());
    for (const auto& r : results.value()) {
      if (!r.success) FUZZ_CHECK(mc::revert_message(r.return_data).starts_with("execution reverted"));
    }
  }

  auto calls = mc::decode_aggregate3_calls(answer);
  if (calls.ok()) {
    const auto again = mc::decode_aggregate3_calls(mc::encode_aggregate3(calls.value()));
    FUZZ_CHECK(again.ok() && again.value().size() == calls.value().size());
    for (std::size_t i = 0; i < calls.value().size(); ++i) {
      FUZZ_CHECK(again.value()[i].target == calls.value()[i].target);
      FUZZ_CHECK(again.value()[i].data == calls.value()[i].data);
    }
  }

  FUZZ_CHECK(mc::revert_message(answer).starts_with("execution reverted"));
  (void)mc::decode_uint64(answer);
  return 0;
}
