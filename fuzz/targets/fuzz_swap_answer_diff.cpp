// The bulk path's swap reader beside the log readers it stands in for: what it
// takes, the general reading takes too, and the rows it gives are the rows
// decode_swaps gives for those logs (with the same log count and block span);
// it takes exactly what the fast log reader takes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/swap_answer.hpp"
#include "fuzz_check.hpp"
#include "rpc/log_answer_fast.hpp"
#include "rpc/log_json.hpp"

using namespace quorvane;

namespace {

void check_against(const std::optional<rpc::SwapAnswer>& swaps, const Result<std::vector<chain::Log>>& general) {
  if (!swaps) return;
  FUZZ_CHECK(general.ok());
  std::vector<swaps::SwapRow> rows;
  swaps::decode_swaps(*general, rows);
  FUZZ_CHECK(swaps->rows == rows);
  FUZZ_CHECK(swaps->logs == general->size());
  for (const auto& log : *general) {
    FUZZ_CHECK(log.block_number.has_value());
    FUZZ_CHECK(*log.block_number >= swaps->first_block && *log.block_number <= swaps->last_block);
  }
  if (general->empty()) FUZZ_CHECK(swaps->first_block == 0 && swaps->last_block == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto general = rpc::logs_from_answer(body);
  const bool fast = rpc::fast_logs_from_answer(body).has_value();

  const auto viewed = rpc::swap_rows_from_answer(body);
  FUZZ_CHECK(viewed.has_value() == fast);
  check_against(viewed, general);

  // What the bulk path ends up with: rows whichever reader took the text, or
  // the general reading's refusal.
  const auto combined = rpc::read_swap_answer(std::string(body));
  FUZZ_CHECK(combined.ok() == general.ok());
  if (combined.ok()) {
    std::vector<swaps::SwapRow> rows;
    swaps::decode_swaps(*general, rows);
    FUZZ_CHECK(combined->rows == rows);
    FUZZ_CHECK(combined->logs == general->size());
  }
  return 0;
}
