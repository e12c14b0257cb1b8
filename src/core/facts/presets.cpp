#include "facts/presets.hpp"

namespace quorvane::facts {

// Scans the table in order and returns the first entry with this chain id.
const NetworkPreset* find_preset(std::uint64_t chain_id) {
  for (const auto& preset : network_presets()) {
    if (preset.chain_id == chain_id) return &preset;
  }
  return nullptr;
}

}  // namespace quorvane::facts
