#pragma once
// Text that came from an endpoint, made safe to print: control characters and
// bytes that are not UTF-8 are written as \xNN escapes, so an answer cannot move
// the cursor, clear a terminal, forge log lines or break a Python string.
#include <string>
#include <string_view>

namespace quorvane {

std::string printable(std::string_view text);

}  // namespace quorvane
