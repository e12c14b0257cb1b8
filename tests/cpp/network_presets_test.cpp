// The bulk surface's network presets: a well-formed generated table, and the
// chain id and the caller's overrides deciding which tokens value a swap.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "chain/address.hpp"
#include "facts/network.hpp"
#include "facts/presets.hpp"
#include "parse_address.hpp"
#include "swaps/usd_rule.hpp"

using namespace quorvane;
using facts::NetworkAddresses;

namespace {

// Unwraps parse_address's result without checking it, so every literal passed here must be a
// well-formed address.
chain::Address addr(std::string_view text) { return *parse_address(text); }

// A registry entry: EIP-55 text that says where it came from (package@version).
void expect_sourced(const facts::PresetAddress& entry, const std::string& what) {
  // An entry without an address must also carry no source; the local chain's wrapped native and
  // feed take this branch.
  if (!entry.known()) {
    EXPECT_TRUE(entry.source.empty()) << what << ": a source for no address";
    return;
  }
  // The text must parse and then come back unchanged from to_checksum, so lowercase or wrongly
  // cased text fails even though it parses.
  const auto parsed = parse_address(entry.address);
  ASSERT_TRUE(parsed.ok()) << what << ": " << entry.address;
  EXPECT_EQ(chain::to_checksum(*parsed), entry.address) << what << ": not in checksum form";
  // A source only has to contain '@' somewhere; the package name and version around it are not
  // checked.
  EXPECT_NE(entry.source.find('@'), std::string_view::npos) << what << ": source names no package version";
}

}  // namespace

TEST(NetworkPresets, EachChainsTableIsWellFormedAndSourced) {
  // Setting priced to true also requires a known V4 PoolManager, and min_stables is a lower bound,
  // so a table may list more stables than this.
  struct Want {
    std::uint64_t chain_id;
    const char* native_symbol;
    bool priced;  // a wrapped native token and a native/USD feed
    std::size_t min_stables;
  };
  // Base needs only two stables; the local chain 31337 must name no wrapped native, feed or V4
  // manager, and may list no stables.
  const Want wants[] = {
      {1, "ETH", true, 3}, {42161, "ETH", true, 3}, {10, "ETH", true, 3}, {8453, "ETH", true, 2},
      {137, "POL", true, 3}, {56, "BNB", true, 3}, {31337, "ETH", false, 0},
  };
  // The duplicate check covers every preset in the table, including chains that wants does not
  // list.
  std::set<std::uint64_t> ids;
  for (const auto& preset : facts::network_presets()) {
    EXPECT_TRUE(ids.insert(preset.chain_id).second) << "chain " << preset.chain_id << " twice";
  }
  for (const auto& want : wants) {
    const auto* preset = facts::find_preset(want.chain_id);
    ASSERT_NE(preset, nullptr) << want.chain_id;
    const std::string where = std::string(preset->name) + " (" + std::to_string(want.chain_id) + ")";
    EXPECT_EQ(preset->native_symbol.text, want.native_symbol) << where;
    EXPECT_FALSE(preset->native_symbol.source.empty()) << where;
    EXPECT_EQ(preset->wrapped_native.known(), want.priced) << where;
    EXPECT_EQ(preset->native_usd_feed.known(), want.priced) << where;
    EXPECT_GE(preset->stables.size(), want.min_stables) << where;
    expect_sourced(preset->wrapped_native, where + " wrapped native");
    expect_sourced(preset->native_usd_feed, where + " feed");
    expect_sourced(preset->uniswap_v2_factory, where + " V2 factory");
    expect_sourced(preset->uniswap_v3_factory, where + " V3 factory");
    expect_sourced(preset->uniswap_v4_pool_manager, where + " V4 PoolManager");
    // Every chain with a priced preset has V4 deployed.
    EXPECT_EQ(preset->uniswap_v4_pool_manager.known(), want.priced) << where;
    // Addresses are compared as text, which works because expect_sourced already demands checksum
    // form, so one address can only appear under one spelling.
    std::set<std::string_view> seen;
    for (const auto& token : preset->stables) {
      EXPECT_FALSE(token.symbol.empty()) << where;
      EXPECT_TRUE(token.address.known()) << where << " " << token.symbol;
      expect_sourced(token.address, where + " " + std::string(token.symbol));
      EXPECT_TRUE(seen.insert(token.address.address).second) << where << " " << token.symbol << " twice";
      // A stable may not share its address with the wrapped native token.
      EXPECT_NE(token.address.address, preset->wrapped_native.address) << where;
    }
  }
  // Chain 5 has no preset, so the lookup returns null and does not fall back to mainnet.
  EXPECT_EQ(facts::find_preset(5), nullptr);
}

TEST(NetworkPresets, ChainIdPicksThePresetAndOverridesReplaceItsEntries) {
  const auto arb_weth = addr("0x82aF49447D8a07e3bd95BD0d56f35241523fBab1");
  const auto arb_usdc = addr("0xaf88d065e77c8cC2239327C5EDb3A432268e5831");
  const auto arb_feed = addr("0x639Fe6ab55C921f74e7fac1ee960C0B6293ba612");
  const auto main_weth = addr("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
  const auto main_usdc = addr("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
  const auto mine = addr("0x1111111111111111111111111111111111111111");
  const auto my_feed = addr("0x2222222222222222222222222222222222222222");
  // Sets only the feed, so the case that uses it checks that the preset's wrapped token and
  // stables survive.
  NetworkOverrides feed_only;
  feed_only.native_usd_aggregator = chain::to_checksum(my_feed);
  NetworkOverrides all;
  all.native_wrapped = chain::to_checksum(mine);
  all.native_usd_aggregator = chain::to_checksum(my_feed);
  // The second entry does not parse; the cases using all expect the first entry to still count as
  // stable and resolve_bulk to still return.
  all.stable_addresses = {"0x3333333333333333333333333333333333333333", "not an address"};
  struct Case {
    const char* what;
    std::uint64_t chain_id;
    std::optional<NetworkOverrides> overrides;
    std::vector<chain::Address> native, stable, neither;
    std::optional<chain::Address> feed;
  };
  // Traces: on 42161 with all, mine replaces arb_weth as native, so arb_weth is listed as neither,
  // while 0x3333… joins arb_usdc rather than replacing it; on 999 without overrides, mainnet's
  // tokens stay unknown and the feed is empty.
  const Case cases[] = {
      {"Arbitrum's own, not mainnet's", 42161, std::nullopt, {arb_weth}, {arb_usdc}, {main_weth, main_usdc}, arb_feed},
      {"a feed override keeps the rest", 42161, feed_only, {arb_weth}, {arb_usdc}, {}, my_feed},
      {"overrides replace the token and feed, add stables", 42161, all, {mine},
       {arb_usdc, addr("0x3333333333333333333333333333333333333333")}, {arb_weth}, my_feed},
      {"no preset: nothing values a swap", 999, std::nullopt, {}, {}, {main_weth, main_usdc}, std::nullopt},
      {"no preset, overrides name all", 999, all, {mine}, {addr("0x3333333333333333333333333333333333333333")}, {}, my_feed},
      {"the local chain names no contracts", 31337, std::nullopt, {}, {}, {main_weth, main_usdc}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto net = NetworkAddresses::resolve_bulk(c.chain_id, c.overrides);
    // resolve_bulk never enables symbol matching, whatever the chain or overrides.
    EXPECT_FALSE(net.stable_symbols) << c.what;
    for (const auto& a : c.native) EXPECT_TRUE(net.is_native(a)) << c.what << " " << chain::to_checksum(a);
    for (const auto& a : c.stable) EXPECT_TRUE(net.is_stable(a)) << c.what << " " << chain::to_checksum(a);
    for (const auto& a : c.neither) {
      EXPECT_FALSE(net.is_native(a) || net.is_stable(a)) << c.what << " " << chain::to_checksum(a);
    }
    EXPECT_EQ(net.native_usd_feed, c.feed) << c.what;
  }
}

// resolve keeps mainnet's WETH as native on Arbitrum, so Arbitrum's own WETH is not native and no
// feed is set there; only chain 1 gets a feed.
TEST(NetworkPresets, TheClientsNetworkStaysAsItWas) {
  // The client's streams know mainnet's tokens on every chain and take symbols.
  const auto net = NetworkAddresses::resolve(42161, std::nullopt);
  EXPECT_TRUE(net.stable_symbols);
  EXPECT_TRUE(net.is_native(addr("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2")));
  EXPECT_FALSE(net.is_native(addr("0x82aF49447D8a07e3bd95BD0d56f35241523fBab1")));
  EXPECT_EQ(net.native_usd_feed, std::nullopt);
  // The lowercase literal parses to the same address as its checksummed form, so the optional
  // comparison holds.
  EXPECT_EQ(NetworkAddresses::resolve(1, std::nullopt).native_usd_feed, addr("0x5f4ec3df9cbd43714fe2740f5e3616155c5b8419"));
}

TEST(UsdRule, OnTheBulkSurfaceOnlyAddressesMakeAStablecoin) {
  const auto real_usdc = addr("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
  const auto fake_usdc = addr("0x1111111111111111111111111111111111111111");
  struct Case {
    const char* what;
    NetworkAddresses network;
    chain::Address token;
    // An empty method means stable_value must find nothing to value the swap with.
    std::optional<const char*> method;
  };
  const Case cases[] = {
      {"bulk: the preset's USDC", NetworkAddresses::resolve_bulk(1, std::nullopt), real_usdc, swaps::kStablePassthrough},
      {"bulk: a USDC elsewhere is nothing", NetworkAddresses::resolve_bulk(1, std::nullopt), fake_usdc, std::nullopt},
      {"client: its symbol still counts", NetworkAddresses::resolve(1, std::nullopt), fake_usdc,
       swaps::kStableSymbolPassthrough},
  };
  for (const auto& c : cases) {
    // Both sides are labelled with symbols, so only the network decides whether the USDC label
    // counts: bulk needs the preset's address, while the client accepts the symbol.
    const swaps::UsdSide sold{swaps::usd_token(c.network, c.token, std::string_view("USDC")), 12.5};
    const swaps::UsdSide bought{swaps::usd_token(c.network, addr("0x2222222222222222222222222222222222222222"),
                                                 std::string_view("TKN")),
                                3.0};
    // When a value is found, it is the sold side's 12.5, not the TKN side's 3.0, and the method
    // tells address matching apart from symbol matching.
    const auto value = swaps::stable_value(sold, bought);
    ASSERT_EQ(value.has_value(), c.method.has_value()) << c.what;
    if (value) {
      EXPECT_STREQ(value->method, *c.method) << c.what;
      EXPECT_EQ(value->value, 12.5) << c.what;
    }
  }
}
