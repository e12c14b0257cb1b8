/*
 * Deduplicates swap records by (transaction hash, log index) and hands them back in (block, log
 * index) order once they fall far enough behind the highest block seen. Every EventPipeline copy
 * points at one shared State, so each method takes the mutex of the part it touches and holds it
 * only briefly. process_events runs the steps in a fixed order: deduplicate, push into the
 * min-ordered buffer, release up to the watermark, then a throttled prune. flush_remaining_events
 * empties the buffer at the end of a stream, and forget_below lets the caller cap the memory used
 * for identities.
 */
#include "event_pipeline.hpp"

#include <algorithm>

#include "logging.hpp"

namespace quorvane::stream {

// State goes on the heap behind a shared pointer so that copies handed to concurrent tasks
// deduplicate against one set and fill one buffer.
EventPipeline::EventPipeline(std::uint64_t reorder_window, std::chrono::nanoseconds prune_interval)
    : state_(std::make_shared<State>()), reorder_window_(reorder_window), prune_interval_(prune_interval) {}

namespace {

// Empties a buffer; entries come out smallest first.
template <typename Queue>
std::vector<OrderedEvent> drain(Queue& buffer) {
  std::vector<OrderedEvent> out;
  out.reserve(buffer.size());
  while (!buffer.empty()) {
    // top() only gives a const reference, so the element is cast to move it out. The ordering keys
    // are integers, which a move leaves intact, so the pop that follows still sees a valid heap.
    out.push_back(std::move(const_cast<OrderedEvent&>(buffer.top())));
    buffer.pop();
  }
  return out;
}

// Removes the ordering fields and keeps the order of the entries.
std::vector<SwapEvent> records_of(std::vector<OrderedEvent>& entries) {
  std::vector<SwapEvent> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.event));
  return out;
}

}  // namespace

std::uint64_t EventPipeline::seen_count() const {
  std::lock_guard lock(state_->seen_mutex);
  return state_->seen_total;
}

std::size_t EventPipeline::identities_held() const {
  std::lock_guard lock(state_->seen_mutex);
  return state_->seen.size();
}

void EventPipeline::forget_below(std::uint64_t block) const {
  std::lock_guard lock(state_->seen_mutex);
  // The boundary only ever rises. For example, a call with 120 after 150 was already set changes
  // nothing.
  if (block <= state_->forgotten_below) return;
  state_->forgotten_below = block;
  auto& by_block = state_->seen_by_block;
  // The map is ordered by block, so leading entries are removed until the first block at or above
  // the boundary. With a boundary of 150, blocks 149 and lower go, and block 150 stays.
  while (!by_block.empty() && by_block.begin()->first < block) {
    for (const auto& id : by_block.begin()->second) state_->seen.erase(id);
    by_block.erase(by_block.begin());
  }
}

std::vector<SwapEvent> EventPipeline::process_events(std::vector<SwapEvent> events) const {
  if (events.empty()) return {};
  log::event_pipeline().info("🔄 Processing {} events through pipeline", events.size());
  auto unique = deduplicate_events(std::move(events));
  add_to_reorder_buffer(std::move(unique));
  auto released = release_ordered_events();
  maybe_prune();
  return released;
}

std::vector<SwapEvent> EventPipeline::deduplicate_events(std::vector<SwapEvent> events) const {
  auto& log = log::event_pipeline();
  log.info("🔍 Deduplication: Processing {} input events", events.size());
  std::vector<SwapEvent> kept;
  kept.reserve(events.size());
  std::size_t duplicates = 0;
  for (auto& event : events) {
    bool is_new;
    {
      std::lock_guard lock(state_->seen_mutex);
      // Records below the boundary count as duplicates without touching the set. The insert is
      // skipped for them, so forgotten identities are not added back.
      is_new = event.block_number >= state_->forgotten_below &&
               state_->seen.insert(EventId{event.tx_hash, event.log_index}).second;
      if (is_new) {
        // The identity is also filed under its block so that forget_below can erase it later. An
        // identity that repeats inside the same input is caught as well, because it is inserted at
        // once.
        state_->seen_by_block[event.block_number].push_back(EventId{event.tx_hash, event.log_index});
        ++state_->seen_total;
      }
    }
    if (is_new) {
      log.debug("✅ New event: {} log_index {} block {}", event.tx_hash, event.log_index, event.block_number);
      kept.push_back(std::move(event));
    } else {
      ++duplicates;
      log.warn("🔄 Filtered duplicate: {} log_index {} block {}", event.tx_hash, event.log_index, event.block_number);
    }
  }
  // seen_count locks seen_mutex again, so it is called only after the per-event lock has been
  // released. The level check skips that extra lock when info logging is off.
  if (log.should_log(spdlog::level::info)) {
    log.info("✅ Deduplication result: {} unique, {} duplicates filtered (total seen: {})", kept.size(), duplicates,
             seen_count());
  }
  return kept;
}

void EventPipeline::add_to_reorder_buffer(std::vector<SwapEvent> events) const {
  if (events.empty()) return;
  std::lock_guard buffer_lock(state_->buffer_mutex);
  // The lock order (buffer, then highest block) matches get_stats.
  std::lock_guard highest_lock(state_->highest_mutex);
  for (auto& event : events) {
    state_->highest_block = std::max(state_->highest_block, event.block_number);
    // The keys are copied first because the event is moved into the buffer entry.
    const auto block = event.block_number;
    const auto index = event.log_index;
    state_->buffer.push(OrderedEvent{std::move(event), block, index});
  }
  log::event_pipeline().debug("📦 Added events to reorder buffer, highest block: {}", state_->highest_block);
}

std::vector<SwapEvent> EventPipeline::release_ordered_events() const {
  // The highest block is read under its own lock and released before the buffer lock is taken, so
  // the two locks are never nested here.
  std::uint64_t highest;
  {
    std::lock_guard lock(state_->highest_mutex);
    highest = state_->highest_block;
  }
  std::vector<OrderedEvent> released;
  {
    std::lock_guard lock(state_->buffer_mutex);
    auto& buffer = state_->buffer;
    if (reorder_window_ > 0) {
      // The watermark saturates at zero. With highest 1000 and a window of 10 it is 990: blocks up
      // to 990 leave the buffer, and 991 to 1000 wait for later blocks. With highest 8 and a
      // window of 10, only block-0 records are released.
      const std::uint64_t watermark = highest > reorder_window_ ? highest - reorder_window_ : 0;
      while (!buffer.empty() && buffer.top().block_number <= watermark) {
        released.push_back(std::move(const_cast<OrderedEvent&>(buffer.top())));
        buffer.pop();
      }
      if (!released.empty()) {
        log::event_pipeline().debug("🚀 Released {} ordered events (watermark: {}, highest: {})", released.size(),
                                    watermark, highest);
      }
    } else {
      // With no window, everything buffered goes out at once, in (block, log index) order.
      released = drain(buffer);
      std::stable_sort(released.begin(), released.end(), [](const OrderedEvent& a, const OrderedEvent& b) {
        return a.block_number != b.block_number ? a.block_number < b.block_number : a.log_index < b.log_index;
      });
      if (!released.empty()) {
        log::event_pipeline().info("⚡ Released {} events IMMEDIATELY for streaming (reorder_window=0)", released.size());
      }
    }
  }
  return records_of(released);
}

void EventPipeline::maybe_prune() const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state_->prune_mutex);
    // Prune cycles run at most once per prune_interval. Calls between cycles return at this point.
    if (now - state_->last_prune < prune_interval_) return;
    state_->last_prune = now;
  }
  std::uint64_t highest;
  {
    std::lock_guard lock(state_->highest_mutex);
    highest = state_->highest_block;
  }
  // Nothing is removed: identities are kept for the whole stream so that a duplicate
  // is recognised however far apart its two occurrences are.
  const std::uint64_t twice = reorder_window_ > UINT64_MAX / 2 ? UINT64_MAX : reorder_window_ * 2;
  const std::uint64_t threshold = highest > twice ? highest - twice : 0;
  log::event_pipeline().debug("🧹 Pruning cycle completed (threshold: block {})", threshold);
}

std::vector<SwapEvent> EventPipeline::flush_remaining_events() const {
  std::vector<OrderedEvent> remaining;
  {
    std::lock_guard lock(state_->buffer_mutex);
    remaining = drain(state_->buffer);
    std::stable_sort(remaining.begin(), remaining.end(),
                     [](const OrderedEvent& a, const OrderedEvent& b) { return a.block_number < b.block_number; });
    if (!remaining.empty()) {
      log::event_pipeline().info("🔄 Flushed {} remaining events from reorder buffer", remaining.size());
    }
  }
  return records_of(remaining);
}

PipelineStats EventPipeline::get_stats() const {
  PipelineStats stats;
  // seen_count takes and releases its own lock before the other two are taken.
  stats.seen_events = seen_count();
  std::lock_guard buffer_lock(state_->buffer_mutex);
  std::lock_guard highest_lock(state_->highest_mutex);
  stats.buffer_size = state_->buffer.size();
  stats.highest_block = state_->highest_block;
  return stats;
}

}  // namespace quorvane::stream
