#pragma once
// What both decoders read from a log besides its topics and data.
#include <string>
#include <vector>

#include "chain/address.hpp"
#include "chain/checksum_cache.hpp"
#include "chain/hex.hpp"
#include "chain/types.hpp"
#include "shared_arena.hpp"
#include "swap_event.hpp"

namespace quorvane::protocols {

// Appends the record of `log` with its position fields; built in place, as a
// record is some 900 bytes to move.
inline SwapEvent& add_event(std::vector<SwapEvent>& events, const chain::Log& log, const char* protocol) {
  SwapEvent& event = events.emplace_back();
  event.block_number = log.block_number.value_or(0);
  event.tx_hash = chain::to_hex(log.transaction_hash.value_or(chain::Hash32{}));
  event.log_index = log.log_index.value_or(0);
  event.dex_protocol = protocol;
  event.pool_address = chain::cached_checksum(log.address);
  return event;
}

inline const std::string& topic_address(const chain::Hash32& topic) {
  return chain::cached_checksum(chain::address_from_word(topic));
}

// Hands out a fresh shared arena for the decoded maps every few hundred records,
// so a record kept long after its range holds on to little besides itself.
// Arenas are published (made safe for other threads) when the decoder moves on
// and when it is done.
class RecordArenas {
 public:
  RecordArenas() = default;
  RecordArenas(const RecordArenas&) = delete;
  RecordArenas& operator=(const RecordArenas&) = delete;
  ~RecordArenas() { publish(); }

  const boost::json::storage_ptr& next() {
    if (used_ == kRecordsPerArena) {
      publish();
      current_ = make_record_arena(kRecordsPerArena);
      used_ = 0;
    }
    ++used_;
    return current_.storage;
  }

 private:
  void publish() {
    if (current_.arena != nullptr) current_.arena->publish();
  }

  static constexpr std::size_t kRecordsPerArena = 256;
  RecordArena current_;
  std::size_t used_ = kRecordsPerArena;
};

}  // namespace quorvane::protocols
