#pragma once
// Inflating gzip (or zlib) response bodies.
#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorvane::rpc {

// Inflates gzip or zlib data (the format is detected from the header); several
// concatenated gzip members are inflated one after the other. Output beyond
// `max_size` bytes is an error rather than a memory blow-up.
Result<std::string> gzip_inflate(std::string_view compressed, std::size_t max_size);

}  // namespace quorvane::rpc
