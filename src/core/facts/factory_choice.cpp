/*
 * Turns a run's factory entries into a list of addresses, expanding "uniswap" into the chain
 * preset's canonical factories and dropping repeats.
 */
#include "facts/factory_choice.hpp"

#include <algorithm>

#include "facts/presets.hpp"
#include "parse_address.hpp"

namespace quorvane::facts {

std::vector<chain::Address> canonical_factories(std::uint64_t chain_id) {
  std::vector<chain::Address> out;
  const auto* preset = find_preset(chain_id);
  if (preset == nullptr) return out;
  // A V4 pool's factory is the PoolManager it lives in.
  for (const auto& entry : {preset->uniswap_v2_factory, preset->uniswap_v3_factory, preset->uniswap_v4_pool_manager}) {
    // Entries that are not known, and entries whose address fails to parse, are skipped, so a
    // preset may give fewer than three.
    if (!entry.known()) continue;
    if (auto parsed = parse_address(entry.address); parsed.ok()) out.push_back(*parsed);
  }
  return out;
}

Result<std::vector<chain::Address>> choose_factories(const std::vector<std::string>& entries, std::uint64_t chain_id) {
  if (entries.empty()) return ErrorReport("factories must name at least one factory when given");
  std::vector<chain::Address> out;
  // A linear check keeps first-seen order; "uniswap" followed by the V2 factory's address adds
  // that address once.
  auto add = [&out](const chain::Address& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& entry : entries) {
    // Matched exactly, so "Uniswap" goes to address parsing and fails there.
    if (entry == kUniswapFactories) {
      const auto canonical = canonical_factories(chain_id);
      if (canonical.empty()) {
        const auto* preset = find_preset(chain_id);
        return ErrorReport("Chain " + std::to_string(chain_id) + " (" +
                           std::string(preset != nullptr ? preset->name : "no preset") +
                           ") has no canonical Uniswap factories; name the factories by address");
      }
      for (const auto& a : canonical) add(a);
      continue;
    }
    auto parsed = parse_address(entry);
    // The first bad entry ends the whole choice, and addresses gathered so far are discarded.
    if (!parsed.ok()) return ErrorReport("Invalid factory address: " + parsed.error().display());
    add(*parsed);
  }
  return out;
}

}  // namespace quorvane::facts
