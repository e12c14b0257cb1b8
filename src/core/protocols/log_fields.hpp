#pragma once
// What both decoders share: the loop over the logs, the position fields of a
// record, and the storage of its decoded map.
#include <string>
#include <vector>

#include "chain/address.hpp"
#include "chain/checksum_cache.hpp"
#include "chain/hex.hpp"
#include "chain/types.hpp"
#include "shared_arena.hpp"
#include "swap_event.hpp"
#include "swaps/swap_row.hpp"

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

inline std::string topic_address(const chain::Hash32& topic) {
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

// One record per Swap log of `topic` that the swap decoder reads (enough topics
// and data), in log order. `fill(log, row, event)` adds the protocol's fields from
// the decoded row and the log; the record's position fields are set and its
// decoded map is empty, on a shared arena, with room for nine entries.
template <class Fill>
std::vector<SwapEvent> decode_swap_logs(const std::vector<chain::Log>& logs, const chain::Hash32& topic,
                                        const char* protocol, Fill fill) {
  std::vector<SwapEvent> events;
  events.reserve(logs.size());
  RecordArenas arenas;
  for (const auto& log : logs) {
    if (log.topics.empty() || log.topics[0] != topic) continue;
    swaps::SwapRow row;
    if (!swaps::swap_fields(log.topics.size(), log.topics.data(), log.data.size(), log.data.data(), row)) continue;
    SwapEvent& event = add_event(events, log, protocol);
    event.decoded_fields = DecodedFields(arenas.next());
    event.decoded_fields.reserve(9);
    fill(log, row, event);
  }
  return events;
}

}  // namespace quorvane::protocols
