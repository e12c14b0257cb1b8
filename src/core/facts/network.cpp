/*
 * Builds the wrapped-native, stablecoin and native/USD feed addresses for a chain. resolve starts
 * from the mainnet WETH, USDC, USDT and DAI constants on every chain and adds overrides to them.
 * resolve_bulk starts from the chain's preset and lets an override replace the wrapped native
 * token. Texts that do not parse are dropped silently.
 */
#include "facts/network.hpp"

#include <algorithm>

#include "parse_address.hpp"

namespace quorvane::facts {
namespace {

void add(std::vector<chain::Address>& list, std::string_view text) {
  auto parsed = parse_address(text);
  // Duplicates are not removed; contains only checks membership.
  if (parsed.ok()) list.push_back(*parsed);
}

bool contains(const std::vector<chain::Address>& list, const chain::Address& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

bool NetworkAddresses::is_native(const chain::Address& token) const { return contains(wrapped_native, token); }
bool NetworkAddresses::is_stable(const chain::Address& token) const { return contains(stables, token); }

NetworkAddresses NetworkAddresses::resolve(std::uint64_t chain_id, const std::optional<NetworkOverrides>& overrides) {
  NetworkAddresses out;
  add(out.wrapped_native, kMainnetWeth);
  for (auto text : {kMainnetUsdc, kMainnetUsdt, kMainnetDai}) add(out.stables, text);
  // Given overrides, the feed comes only from native_usd_aggregator, even on chain 1; the mainnet
  // feed is used only without overrides.
  if (overrides) {
    // Appended here, so WETH still counts as native; resolve_bulk replaces the list instead.
    if (overrides->native_wrapped) add(out.wrapped_native, *overrides->native_wrapped);
    for (const auto& text : overrides->stable_addresses) add(out.stables, text);
    if (overrides->native_usd_aggregator) {
      if (auto feed = parse_address(*overrides->native_usd_aggregator); feed.ok()) out.native_usd_feed = *feed;
    }
  } else if (chain_id == 1) {
    out.native_usd_feed = *parse_address(kMainnetEthUsdFeed);
  }
  return out;
}

NetworkAddresses NetworkAddresses::resolve_bulk(std::uint64_t chain_id, const std::optional<NetworkOverrides>& overrides) {
  NetworkAddresses out;
  out.stable_symbols = false;
  out.preset = find_preset(chain_id);
  // Without a preset the lists start empty and only overrides fill them.
  if (out.preset != nullptr) {
    if (out.preset->wrapped_native.known()) add(out.wrapped_native, out.preset->wrapped_native.address);
    for (const auto& token : out.preset->stables) add(out.stables, token.address.address);
    if (out.preset->native_usd_feed.known()) {
      if (auto feed = parse_address(out.preset->native_usd_feed.address); feed.ok()) out.native_usd_feed = *feed;
    }
  }
  if (overrides) {
    if (overrides->native_wrapped) {
      if (auto wrapped = parse_address(*overrides->native_wrapped); wrapped.ok()) out.wrapped_native = {*wrapped};
    }
    for (const auto& text : overrides->stable_addresses) add(out.stables, text);
    if (overrides->native_usd_aggregator) {
      if (auto feed = parse_address(*overrides->native_usd_aggregator); feed.ok()) out.native_usd_feed = *feed;
    }
  }
  return out;
}

}  // namespace quorvane::facts
