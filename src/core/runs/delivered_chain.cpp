#include "runs/delivered_chain.hpp"

#include <algorithm>
#include <map>

namespace quorvane::runs {

DeliveredChain::DeliveredChain(std::uint64_t depth) : depth_(std::max<std::uint64_t>(depth, 1)) {}

bool DeliveredChain::extend(const BlockHeader& header) {
  if (!kept_.empty()) {
    const BlockHeader& top = kept_.back();
    if (header.number != top.number + 1 || header.parent_hash != top.hash) return false;
  }
  kept_.push_back(header);
  while (kept_.size() > depth_) kept_.pop_front();
  return true;
}

std::optional<BlockHeader> DeliveredChain::tip() const {
  if (kept_.empty()) return std::nullopt;
  return kept_.back();
}

std::optional<std::uint64_t> DeliveredChain::lowest() const {
  if (kept_.empty()) return std::nullopt;
  return kept_.front().number;
}

DeliveredChain::Check DeliveredChain::compare(const std::vector<BlockHeader>& canonical) const {
  Check check;
  if (kept_.empty()) return check;
  std::map<std::uint64_t, const BlockHeader*> now;
  for (const auto& header : canonical) now[header.number] = &header;
  // From the tip down: the first kept block the chain still holds ends the change.
  std::optional<std::size_t> agrees;
  for (std::size_t i = kept_.size(); i-- > 0;) {
    const auto it = now.find(kept_[i].number);
    if (it != now.end() && it->second->hash == kept_[i].hash) {
      agrees = i;
      break;
    }
  }
  if (agrees && *agrees + 1 == kept_.size()) return check;
  if (!agrees) {
    // Every kept block differs. Only when the lowest one was replaced by a
    // sibling (same parent) is that where the chains part; otherwise the change
    // starts somewhere below what is kept.
    const auto lowest = now.find(kept_.front().number);
    if (lowest == now.end() || kept_.front().parent_hash != lowest->second->parent_hash) {
      check.verdict = Verdict::TooDeep;
      check.first_changed = kept_.front().number;
      check.replaced.assign(kept_.begin(), kept_.end());
      return check;
    }
  }
  const std::size_t first = agrees ? *agrees + 1 : 0;
  check.verdict = Verdict::Changed;
  check.first_changed = kept_[first].number;
  check.replaced.assign(kept_.begin() + static_cast<std::ptrdiff_t>(first), kept_.end());
  return check;
}

void DeliveredChain::rewind(std::uint64_t number) {
  while (!kept_.empty() && kept_.back().number >= number) kept_.pop_back();
}

}  // namespace quorvane::runs
