#pragma once
// Between decoding and enrichment in the batch stream: drops records whose identity
// was seen before in this stream and releases the rest in (block, log index) order.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <queue>
#include <string>
#include <unordered_set>
#include <vector>

#include "swap_event.hpp"

namespace quorvane::stream {

struct EventId {
  std::string tx_hash;  // compared exactly: letter case matters
  std::uint64_t log_index = 0;
  bool operator==(const EventId&) const = default;
};

struct EventIdHash {
  std::size_t operator()(const EventId& id) const noexcept {
    return std::hash<std::string>()(id.tx_hash) ^ (std::hash<std::uint64_t>()(id.log_index) * 0x9e3779b97f4a7c15ull);
  }
};

struct OrderedEvent {
  SwapEvent event;
  std::uint64_t block_number = 0;
  std::uint64_t log_index = 0;
};

struct PipelineStats {
  std::uint64_t seen_events = 0;
  std::uint64_t buffer_size = 0;
  std::uint64_t highest_block = 0;
};

// Cheap to copy; copies share all state.
class EventPipeline {
 public:
  EventPipeline(std::uint64_t reorder_window, std::chrono::nanoseconds prune_interval);

  // Deduplicates, buffers, releases what the watermark allows, maybe prunes.
  std::vector<SwapEvent> process_events(std::vector<SwapEvent> events) const;
  std::vector<SwapEvent> deduplicate_events(std::vector<SwapEvent> events) const;
  void add_to_reorder_buffer(std::vector<SwapEvent> events) const;
  std::vector<SwapEvent> release_ordered_events() const;
  void maybe_prune() const;
  // Everything still buffered, ordered by block.
  std::vector<SwapEvent> flush_remaining_events() const;
  // Lets go of the identities of blocks below `block`, once the caller knows no
  // record of those blocks can still arrive: memory then stays flat over a long
  // stream. Records of such blocks that do arrive later are taken as duplicates.
  void forget_below(std::uint64_t block) const;
  PipelineStats get_stats() const;
  // Identities held now (seen_events counts every one ever admitted).
  std::size_t identities_held() const;

 private:
  struct Later {
    bool operator()(const OrderedEvent& a, const OrderedEvent& b) const {
      return a.block_number != b.block_number ? a.block_number > b.block_number : a.log_index > b.log_index;
    }
  };
  struct State {
    // Short critical sections only, never held across a wait; when two are held the
    // buffer's is taken before the highest block's.
    std::mutex seen_mutex;
    std::unordered_set<EventId, EventIdHash> seen;
    std::map<std::uint64_t, std::vector<EventId>> seen_by_block;  // what forget_below lets go
    std::uint64_t seen_total = 0;                                 // every identity ever admitted
    std::uint64_t forgotten_below = 0;
    std::mutex buffer_mutex;
    std::priority_queue<OrderedEvent, std::vector<OrderedEvent>, Later> buffer;
    std::mutex highest_mutex;
    std::uint64_t highest_block = 0;
    std::mutex prune_mutex;
    std::chrono::steady_clock::time_point last_prune = std::chrono::steady_clock::now();
  };

  std::uint64_t seen_count() const;

  std::shared_ptr<State> state_;
  std::uint64_t reorder_window_;
  std::chrono::nanoseconds prune_interval_;
};

}  // namespace quorvane::stream
