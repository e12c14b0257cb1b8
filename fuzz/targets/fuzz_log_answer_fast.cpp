// The text reader of eth_getLogs answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "rpc/log_answer_fast.hpp"

// Each topic is a 32-byte word written as 64 hex digits in the body, so a reading that keeps to
// the text never holds more than size / 64 topics in one log.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto logs = quorvane::rpc::fast_logs_from_answer(body)) {
    for (const auto& log : *logs) FUZZ_CHECK(log.topics.size() <= size / 64);
  }
  return 0;
}
