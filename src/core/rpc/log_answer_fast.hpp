#pragma once
// eth_getLogs answers read straight from their text (rpc/log_answer_scan.hpp):
// several times faster than building a Boost.JSON document for answers of
// thousands of logs.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/types.hpp"

namespace quorvane::rpc {

// The logs of a well-formed answer whose result is a list of well-formed logs;
// nothing for anything else (an error answer, bad JSON, a bad field), which the
// caller then reads the general way to word the error.
// With `expected_id`, an answer whose id is not that one is not taken either.
std::optional<std::vector<chain::Log>> fast_logs_from_answer(std::string_view body,
                                                             std::optional<std::uint64_t> expected_id = std::nullopt);

}  // namespace quorvane::rpc
