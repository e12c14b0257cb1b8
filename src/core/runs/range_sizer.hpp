#pragma once
// How many blocks the next eth_getLogs asks for: sized from the log density seen
// so far to hit a target number of logs per answer, never above a limit a provider
// has stated, and split when a provider refuses a range.
#include <cstdint>
#include <optional>
#include <utility>

#include "runs/range_limit.hpp"

namespace quorvane::runs {

struct RangeSizerOptions {
  std::uint64_t target_logs = 5000;  // logs per answer worth aiming at
  std::uint64_t initial_blocks = 100;
  std::uint64_t max_blocks = 100000;
};

class RangeSizer {
 public:
  explicit RangeSizer(RangeSizerOptions options = {});

  // Blocks for the next request.
  std::uint64_t span() const;
  // A request over `blocks` blocks answered `logs` logs.
  void observe(std::uint64_t blocks, std::uint64_t logs);
  // A provider refused [from, to] with `hint`: the end of the first piece to ask
  // for instead (from <= result < to), and what it says about later requests is
  // remembered. A one-block range cannot shrink: nothing.
  std::optional<std::uint64_t> split(const RangeLimitHint& hint, std::uint64_t from, std::uint64_t to);

  std::optional<std::uint64_t> known_limit() const { return limit_; }
  // Logs per block seen so far (nothing before the first answer with blocks).
  std::optional<double> density() const;

 private:
  RangeSizerOptions options_;
  std::optional<std::uint64_t> limit_;  // most blocks a provider accepts
  double logs_seen_ = 0;
  double blocks_seen_ = 0;
  std::uint64_t span_;
};

}  // namespace quorvane::runs
