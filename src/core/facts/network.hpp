#pragma once
// The addresses a chain's swaps are valued with: its wrapped native token, its
// native/USD price feed and its stablecoins, and whether a symbol alone makes a
// stablecoin. Decided once per surface, from the chain id and the caller's
// network overrides, and read by every path that values swaps.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/bytes.hpp"
#include "config.hpp"
#include "facts/presets.hpp"

namespace quorvane::facts {

// Ethereum mainnet's, known on every chain unless said otherwise below.
inline constexpr std::string_view kMainnetWeth = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2";
inline constexpr std::string_view kMainnetEthUsdFeed = "0x5f4ec3df9cbd43714fe2740f5e3616155c5b8419";
inline constexpr std::string_view kMainnetUsdc = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
inline constexpr std::string_view kMainnetUsdt = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
inline constexpr std::string_view kMainnetDai = "0x6B175474E89094C44Da98b954EedeAC495271d0F";

struct NetworkAddresses {
  std::vector<chain::Address> wrapped_native;  // mainnet WETH first, then an override's
  std::vector<chain::Address> stables;         // mainnet USDC/USDT/DAI, then the overrides'
  std::optional<chain::Address> native_usd_feed;
  // Whether a symbol containing "usd" values a side at face value. The client's
  // streams keep that rule; the bulk surface trusts addresses only, since anyone
  // can name a token "USDC".
  bool stable_symbols = true;
  const NetworkPreset* preset = nullptr;  // the bulk surface's chain preset, if any

  bool is_native(const chain::Address& token) const;
  bool is_stable(const chain::Address& token) const;

  // The built-in mainnet tokens are recognised on every chain; the feed is
  // mainnet's on chain 1 unless overrides are given, in which case only theirs
  // (none when they name none). Override texts that are no address are ignored.
  static NetworkAddresses resolve(std::uint64_t chain_id, const std::optional<NetworkOverrides>& overrides);

  // The bulk surface's: the chain's preset (none for a chain without one), each
  // override replacing the preset's entry (the wrapped token, the feed) or
  // adding to it (stablecoins); stablecoins by address only.
  static NetworkAddresses resolve_bulk(std::uint64_t chain_id, const std::optional<NetworkOverrides>& overrides);
};

}  // namespace quorvane::facts
