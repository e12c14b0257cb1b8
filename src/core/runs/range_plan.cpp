/*
 * Hands out consecutive block ranges over [from, to], all under one mutex, each either
 * fixed_blocks_ wide or as wide as the sizer says at that moment, then narrowed by spreading.
 * next() advances next_first_ until the range that reaches to_ sets done_. extend_to reopens a
 * finished plan past its old end, and restart_at moves back to an earlier block. observe, split
 * and known_limit pass through to the sizer under the same lock.
 */
#include "runs/range_plan.hpp"

#include <algorithm>

namespace quorvane::runs {

// An empty span (to < from) starts done, so more() is false before any next().
RangePlan::RangePlan(std::uint64_t from, std::uint64_t to, std::uint64_t fixed_blocks, RangeSizerOptions options)
    : from_(from), to_(to), fixed_blocks_(fixed_blocks), sizer_(options), next_first_(from), done_(to < from) {}

RangePlan RangePlan::fixed(std::uint64_t from, std::uint64_t to, std::uint64_t blocks) {
  return RangePlan(from, to, std::max<std::uint64_t>(blocks, 1), RangeSizerOptions{});
}

RangePlan RangePlan::sized(std::uint64_t from, std::uint64_t to, RangeSizerOptions options) {
  return RangePlan(from, to, 0, options);
}

RangePlan::RangePlan(RangePlan&& other) noexcept
    : from_(other.from_),
      to_(other.to_),
      fixed_blocks_(other.fixed_blocks_),
      sizer_(other.sizer_),
      next_first_(other.next_first_),
      next_seq_(other.next_seq_),
      spread_(other.spread_),
      done_(other.done_) {}

RangePlan& RangePlan::operator=(RangePlan&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  from_ = other.from_;
  to_ = other.to_;
  fixed_blocks_ = other.fixed_blocks_;
  sizer_ = other.sizer_;
  next_first_ = other.next_first_;
  next_seq_ = other.next_seq_;
  spread_ = other.spread_;
  done_ = other.done_;
  return *this;
}

std::uint64_t RangePlan::to() const {
  std::lock_guard lock(mutex_);
  return to_;
}

bool RangePlan::more() const {
  std::lock_guard lock(mutex_);
  return !done_;
}

Range RangePlan::next() {
  std::lock_guard lock(mutex_);
  const std::uint64_t first = next_first_;
  std::uint64_t span = fixed_blocks_ ? fixed_blocks_ : sizer_.span();
  if (!fixed_blocks_ && spread_ > 1) {
    const std::uint64_t left = to_ - first;  // blocks left, less one: cannot wrap
    // Example: spread_ 4, sizer span 1000, spread_floor_ 25. With 100 blocks left, max(99/4+1,
    // min(125, 25)) gives 25. With 10 left, the floor still gives 25, not 3, so the tail does not
    // break into tiny ranges.
    span = std::min(span, std::max(left / spread_ + 1, std::min(span / 8, spread_floor_)));
  }
  // Written so that a span reaching past 2^64 cannot wrap.
  const std::uint64_t last = (to_ - first < span - 1) ? to_ : first + span - 1;
  if (last == to_) done_ = true;
  else next_first_ = last + 1;
  return Range{next_seq_++, first, last};
}

std::optional<std::uint64_t> RangePlan::count() const {
  std::lock_guard lock(mutex_);
  if (!fixed_blocks_) return std::nullopt;
  if (to_ < from_) return 0;
  // Example: from 10, to 29, 10 blocks gives 19/10+1 = 2 ranges.
  return (to_ - from_) / fixed_blocks_ + 1;
}

void RangePlan::extend_to(std::uint64_t to) {
  std::lock_guard lock(mutex_);
  // A lower or equal `to` is ignored, except on an empty plan, which takes any end.
  if (to <= to_ && !(to_ < from_)) return;
  if (done_) next_first_ = to_ < from_ ? from_ : to_ + 1;
  to_ = to;
  done_ = next_first_ > to_;
}

void RangePlan::restart_at(std::uint64_t first) {
  std::lock_guard lock(mutex_);
  // Only moves back; a `first` past next_first_ on an unfinished plan is ignored, so blocks not
  // yet handed out are never skipped.
  if (first < from_ || first > to_) return;
  if (done_ || first < next_first_) {
    next_first_ = first;
    done_ = false;
  }
}

void RangePlan::spread_over(std::uint64_t ranges) {
  std::lock_guard lock(mutex_);
  spread_ = std::max<std::uint64_t>(ranges, 1);
  const std::uint64_t left = to_ < next_first_ ? 0 : to_ - next_first_;  // less one: cannot wrap
  // Set once from the blocks left at this call, so later ranges keep this width as the tail
  // shrinks.
  spread_floor_ = left / spread_ + 1;
}

void RangePlan::observe(std::uint64_t blocks, std::uint64_t logs) {
  std::lock_guard lock(mutex_);
  sizer_.observe(blocks, logs);
}

std::optional<std::uint64_t> RangePlan::split(const RangeLimitHint& hint, std::uint64_t from, std::uint64_t to) {
  std::lock_guard lock(mutex_);
  return sizer_.split(hint, from, to);
}

std::optional<std::uint64_t> RangePlan::known_limit() const {
  std::lock_guard lock(mutex_);
  return sizer_.known_limit();
}

}  // namespace quorvane::runs
