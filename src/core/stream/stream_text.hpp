#pragma once
// Text shared by the two stream tasks.
#include <string>
#include <vector>

namespace quorvane::stream {

// A diagnostic written straight to standard error, not to the log.
void print_stderr(const std::string& line);

// ["uniswap_v2", "uniswap_v3"], as the start-up lines show the protocol list.
std::string protocol_list(const std::vector<std::string>& protocols);

}  // namespace quorvane::stream
