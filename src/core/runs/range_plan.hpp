#pragma once
// Which blocks a run reads next: consecutive ranges over [from, to], either of a
// fixed width or sized from the log density seen so far (and narrowed where a
// provider refuses a width). Safe to use from several ranges' work at once.
#include <cstdint>
#include <mutex>
#include <optional>

#include "runs/range_limit.hpp"
#include "runs/range_sizer.hpp"

namespace quorvane::runs {

struct Range {
  std::uint64_t seq = 0;  // 0 for the first range handed out, then 1, 2, ...
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const Range&) const = default;
};

class RangePlan {
 public:
  // Ranges of `blocks` blocks (the last one shorter where the span ends).
  static RangePlan fixed(std::uint64_t from, std::uint64_t to, std::uint64_t blocks);
  // Ranges as wide as the sizer says at the moment each is handed out.
  static RangePlan sized(std::uint64_t from, std::uint64_t to, RangeSizerOptions options);

  RangePlan(RangePlan&& other) noexcept;
  RangePlan& operator=(RangePlan&& other) noexcept;

  std::uint64_t from() const { return from_; }
  std::uint64_t to() const;
  // Whether a range is left to hand out.
  bool more() const;
  // The next range; only when more().
  Range next();
  // How many ranges a fixed plan has in all (a sized plan cannot know).
  std::optional<std::uint64_t> count() const;

  // A run that follows the chain: later blocks become ready to read (`to` only
  // grows), or blocks already handed out must be read again from `first` on.
  void extend_to(std::uint64_t to);
  void restart_at(std::uint64_t first);

  // Sized plans: no range wider than the blocks left shared by `ranges`, so
  // that a short span (or the end of a long one) still gives that many
  // ranges to work on at once. 1 (the default): as wide as the sizer says.
  // Nor narrower than the span shared evenly by `ranges`, or an eighth of
  // the sizer's width: every range costs its own requests and batch, and a
  // tail of one-block ranges would spend more on those than on the logs.
  void spread_over(std::uint64_t ranges);

  // A request over `blocks` blocks answered `logs` logs (sized plans grow or shrink).
  void observe(std::uint64_t blocks, std::uint64_t logs);
  // A provider refused [from, to] with `hint`: the end of the first piece to ask
  // for instead, or nothing when [from, to] cannot shrink.
  std::optional<std::uint64_t> split(const RangeLimitHint& hint, std::uint64_t from, std::uint64_t to);
  // The most blocks a provider said it accepts, once one said so.
  std::optional<std::uint64_t> known_limit() const;

 private:
  RangePlan(std::uint64_t from, std::uint64_t to, std::uint64_t fixed_blocks, RangeSizerOptions options);

  mutable std::mutex mutex_;  // never held across a wait
  std::uint64_t from_;
  std::uint64_t to_;
  std::uint64_t fixed_blocks_;  // 0: sized
  RangeSizer sizer_;
  std::uint64_t next_first_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t spread_ = 1;
  std::uint64_t spread_floor_ = 1;  // the narrowest range spreading makes
  bool done_;
};

}  // namespace quorvane::runs
