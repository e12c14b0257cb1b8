#pragma once
// The networks the bulk surface knows by chain id: the wrapped native token, the
// native/USD price feed, the stablecoins valued at face value, the canonical
// Uniswap V2/V3 factories and the V4 PoolManager. The table (presets_table.cpp) is generated from maintained
// registries by scripts/presets/generate.mjs; an empty address means no
// registry gives one, and whatever would need it stays null.
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane::facts {

struct PresetAddress {
  std::string_view address;  // EIP-55 text; empty when unknown
  std::string_view source;    // registry package@version and the entry read
  bool known() const { return !address.empty(); }
};

struct PresetToken {
  std::string_view symbol;
  PresetAddress address;
};

struct PresetText {
  std::string_view text;
  std::string_view source;
};

struct NetworkPreset {
  std::uint64_t chain_id = 0;
  std::string_view name;
  PresetText native_symbol;
  PresetAddress wrapped_native;
  PresetAddress native_usd_feed;
  std::span<const PresetToken> stables;
  PresetAddress uniswap_v2_factory;
  PresetAddress uniswap_v3_factory;
  PresetAddress uniswap_v4_pool_manager;  // where every V4 pool of the chain lives
};

std::span<const NetworkPreset> network_presets();

// The preset of `chain_id`, or null when there is none.
const NetworkPreset* find_preset(std::uint64_t chain_id);

}  // namespace quorvane::facts
