#pragma once
// The bulk path's reader of eth_getLogs answers: swap rows straight from the
// answer text, without building a log record per log. It takes only what the
// fast log reader takes, and gives the rows decode_swaps gives for those logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swaps/swap_row.hpp"
#include "error.hpp"
#include "rpc/log_query.hpp"

namespace quorvane::rpc {

struct SwapAnswer {
  std::vector<swaps::SwapRow> rows;  // in log order, as swaps::decode_swaps gives them
  std::size_t logs = 0;        // every log of the answer, swap or not (removed ones left out)
  // The lowest and highest block of those logs (both 0 when there are none).
  std::uint64_t first_block = 0;
  std::uint64_t last_block = 0;
};

// Nothing when the answer is anything but a plain list of well-formed logs (an
// error, a wrong id, a bad field, a log without its position...): the caller
// then reads it the general way, which also words the refusal.
// With `query`, an answer holding a log that does not answer it is not taken.
std::optional<SwapAnswer> swap_rows_from_answer(std::string_view body, std::optional<std::uint64_t> expected_id = std::nullopt,
                                                const LogQuery* query = nullptr);

// The answer's swap rows, read straight from the text where the reader above
// takes it and from logs_from_answer's logs otherwise: the same rows either
// way, and that reading's error (in its words) for an answer it refuses. With
// `query`, an answer holding a log that does not answer it is refused whole.
Result<SwapAnswer> read_swap_answer(const std::string& body, std::optional<std::uint64_t> expected_id = std::nullopt,
                                    const LogQuery* query = nullptr);

}  // namespace quorvane::rpc
