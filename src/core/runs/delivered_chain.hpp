#pragma once
// The blocks a run has delivered near the head, by hash, so that a chain that
// changed below what was delivered is noticed and the first block no longer
// canonical named. Kept back to a depth: a change below it cannot be repaired
// and is reported as such, never passed over.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "chain/bytes.hpp"

namespace quorvane::runs {

struct BlockHeader {
  std::uint64_t number = 0;
  chain::Hash32 hash{};
  chain::Hash32 parent_hash{};
  bool operator==(const BlockHeader&) const = default;
};

class DeliveredChain {
 public:
  // `depth`: how many blocks at and below the tip are kept (at least one).
  explicit DeliveredChain(std::uint64_t depth);

  // Records the next delivered block. False, and nothing recorded, when it is
  // not the child of the tip: the chain changed between two reads.
  bool extend(const BlockHeader& header);
  std::optional<BlockHeader> tip() const;
  // The lowest block still kept (nothing while empty).
  std::optional<std::uint64_t> lowest() const;

  enum class Verdict {
    Unchanged,  // the tip is still canonical
    Changed,    // blocks from `first_changed` on were replaced
    TooDeep,    // the change reaches below every kept block
  };
  struct Check {
    Verdict verdict = Verdict::Unchanged;
    std::uint64_t first_changed = 0;
    std::vector<BlockHeader> replaced;  // the kept blocks no longer canonical, ascending
  };
  // Compares the kept blocks with the canonical headers now at those numbers
  // (any order). A kept number the canonical chain has no block at (it became
  // shorter) differs. The first block that differs above the highest one that
  // agrees is where the chains part.
  Check compare(const std::vector<BlockHeader>& canonical) const;

  // Forgets the blocks from `number` on, so delivery can start there again.
  void rewind(std::uint64_t number);

 private:
  std::uint64_t depth_;
  std::deque<BlockHeader> kept_;  // ascending, contiguous
};

}  // namespace quorvane::runs
