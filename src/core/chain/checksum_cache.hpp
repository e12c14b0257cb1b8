#pragma once
#include <string>

#include "bytes.hpp"

namespace quorvane::chain {

// to_checksum with a per-thread memory of recent addresses: decoding a log range
// checksums the same few pools and routers again and again, and Keccak is the
// costliest step of decoding a log. The text stays valid for at least the next
// 8,192 addresses this thread checksums, so a caller may hold a few at once.
const std::string& cached_checksum(const Address& address);

}  // namespace quorvane::chain
