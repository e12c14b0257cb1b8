#pragma once
#include <string_view>

#include "chain/bytes.hpp"
#include "error.hpp"

namespace quorvane {

// The one parser for address text: 40 hexadecimal digits of either case, optionally
// behind a lower-case "0x". No checksum check, no trimming, no padding.
QResult<chain::Address> parse_address(std::string_view text);

}  // namespace quorvane
