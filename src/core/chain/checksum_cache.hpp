#pragma once
#include <string>

#include "bytes.hpp"

namespace quorvane::chain {

// to_checksum with a per-thread memory of recent addresses: decoding a log range
// checksums the same few pools and routers again and again, and Keccak is the
// costliest step of decoding a log. Returns a copy: the memory is cleared when
// full, so a reference into it would dangle after a later lookup.
std::string cached_checksum(const Address& address);

}  // namespace quorvane::chain
