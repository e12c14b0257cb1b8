#pragma once
// What both decoders read from a log besides its topics and data.
#include <string>

#include "chain/address.hpp"
#include "chain/checksum_cache.hpp"
#include "chain/hex.hpp"
#include "chain/types.hpp"
#include "swap_event.hpp"

namespace quorvane::protocols {

inline SwapEvent event_from_log(const chain::Log& log, const char* protocol) {
  return SwapEvent::make(log.block_number.value_or(0), chain::to_hex(log.transaction_hash.value_or(chain::Hash32{})),
                         log.log_index.value_or(0), protocol, chain::cached_checksum(log.address));
}

inline const std::string& topic_address(const chain::Hash32& topic) {
  return chain::cached_checksum(chain::address_from_word(topic));
}

}  // namespace quorvane::protocols
