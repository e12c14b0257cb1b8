#include "runs/range_sizer.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::runs {

RangeSizer::RangeSizer(RangeSizerOptions options)
    : options_(options), span_(std::clamp<std::uint64_t>(options.initial_blocks, 1, std::max<std::uint64_t>(options.max_blocks, 1))) {
  options_.target_logs = std::max<std::uint64_t>(options_.target_logs, 1);
  options_.max_blocks = std::max<std::uint64_t>(options_.max_blocks, 1);
}

std::uint64_t RangeSizer::span() const {
  std::uint64_t s = span_;
  if (limit_) s = std::min(s, *limit_);
  return std::max<std::uint64_t>(s, 1);
}

std::optional<double> RangeSizer::density() const {
  if (blocks_seen_ <= 0) return std::nullopt;
  return logs_seen_ / blocks_seen_;
}

void RangeSizer::observe(std::uint64_t blocks, std::uint64_t logs) {
  if (blocks == 0) return;
  // Recent answers weigh more: density changes over a chain's history.
  constexpr double kKeep = 0.7;
  logs_seen_ = logs_seen_ * kKeep + static_cast<double>(logs);
  blocks_seen_ = blocks_seen_ * kKeep + static_cast<double>(blocks);
  const double per_block = logs_seen_ / blocks_seen_;
  double want;
  if (per_block <= 0) {
    // Nothing found: widen quickly, but by steps, in case logs start right after.
    want = static_cast<double>(span_) * 4;
  } else {
    want = static_cast<double>(options_.target_logs) / per_block;
    // Grow at most fourfold at a time: one sparse stretch says little of the next.
    want = std::min(want, static_cast<double>(span_) * 4);
  }
  want = std::clamp(want, 1.0, static_cast<double>(options_.max_blocks));
  span_ = static_cast<std::uint64_t>(want);
}

std::optional<std::uint64_t> RangeSizer::split(const RangeLimitHint& hint, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return std::nullopt;
  const std::uint64_t blocks = to - from + 1;
  using Kind = RangeLimitHint::Kind;
  std::uint64_t piece = 0;  // blocks of the first piece
  switch (hint.kind) {
    case Kind::MaxBlocks: {
      const std::uint64_t max = std::max<std::uint64_t>(hint.max_blocks, 1);
      limit_ = limit_ ? std::min(*limit_, max) : max;
      piece = std::min(max, blocks - 1);
      // A stated limit the request already kept to is wrong about this range;
      // halve instead of asking the same again.
      if (max >= blocks) piece = blocks / 2;
      break;
    }
    case Kind::SuggestedRange:
      if (hint.from == from && hint.to >= from && hint.to < to) {
        piece = hint.to - from + 1;
      } else {
        piece = blocks / 2;
      }
      break;
    case Kind::TooWide:
      // Remembered as a limit: the provider will refuse anything this wide again.
      limit_ = limit_ ? std::min(*limit_, blocks - 1) : blocks - 1;
      piece = blocks / 2;
      break;
    case Kind::TooManyResults:
      piece = blocks / 2;
      break;
  }
  piece = std::clamp<std::uint64_t>(piece, 1, blocks - 1);
  span_ = std::min(span_, piece);
  return from + piece - 1;
}

}  // namespace quorvane::runs
