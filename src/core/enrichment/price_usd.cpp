/*
 * Values each swap in USD. A stablecoin side is used first, through the USD rule; otherwise, for a
 * swap that involves the native token, its amount is multiplied by the aggregator price at the
 * swap's block. Block timestamps are fetched once per distinct block up front and feed the price's
 * staleness test. A price service is built on each call, so its caches last for one batch only.
 */
#include "price_usd.hpp"

#include <map>

#include "chainlink_price_service.hpp"
#include "facts/network.hpp"
#include "parse_address.hpp"
#include "swaps/usd_rule.hpp"

namespace quorvane::enrichment {
namespace {

void write_value(SwapEvent& e, double value, const char* method) {
  // The value is written both as enriched fields and as the record's typed members, so the two
  // views agree.
  e.add_enriched_field("value_usd", json_float(value));
  e.add_enriched_text("value_usd_method", method);
  e.value_usd = value;
  e.value_usd_method = method;
}

// One side of a record as the USD rule sees it.
swaps::UsdSide side_of(const SwapEvent& e, const facts::NetworkAddresses& network, const char* address_key,
                       const char* symbol_key, const std::optional<double>& amount) {
  std::optional<chain::Address> address;
  if (auto text = e.get_enriched_string(address_key)) {
    // An address that does not parse is dropped, leaving this side with no address.
    if (auto parsed = parse_address(*text); parsed.ok()) address = *parsed;
  }
  const auto symbol = e.get_enriched_string(symbol_key);
  std::optional<std::string_view> symbol_view;
  if (symbol) symbol_view = *symbol;
  return swaps::UsdSide{swaps::usd_token(network, address, symbol_view), amount};
}

}  // namespace

asio::awaitable<Result<Unit>> PriceUsdEnricher::enrich(std::vector<SwapEvent>& events,
                                                       const service::QuorvaneService& service) const {
  if (events.empty()) co_return Unit{};
  const auto& config = service.config();
  // The chain id matters only for the feed without overrides.
  std::uint64_t chain_id = 0;
  // With overrides the chain id stays 0, and a failed chain-id query also leaves it at 0.
  if (!config.network_overrides) {
    auto asked = co_await service.get_chain_id();
    if (asked.ok()) chain_id = *asked;
  }
  const auto network = facts::NetworkAddresses::resolve(chain_id, config.network_overrides);
  std::optional<ChainlinkPriceService> prices;
  // When this network has no feed, only stablecoin valuation happens.
  if (network.native_usd_feed) prices.emplace(config.rpc_urls, *network.native_usd_feed);

  std::map<std::uint64_t, std::int64_t> block_times;
  for (const auto& e : events) {
    if (block_times.count(e.block_number) != 0) continue;
    auto ts = co_await service.get_block_timestamp(e.block_number);
    // A failed or empty lookup leaves the block out, and that block's swaps are then priced
    // without the staleness test.
    if (ts.ok() && ts->has_value()) block_times[e.block_number] = static_cast<std::int64_t>(**ts);
  }

  for (auto& e : events) {
    const auto sold = side_of(e, network, "token_sold_address", "token_sold_symbol", e.token_sold_amount);
    const auto bought = side_of(e, network, "token_bought_address", "token_bought_symbol", e.token_bought_amount);
    // A stablecoin side wins, so the price feed is never consulted for such a swap.
    if (auto stable = swaps::stable_value(sold, bought)) {
      write_value(e, stable->value, stable->method);
      continue;
    }
    if (!prices || !swaps::involves_native(sold, bought)) continue;
    std::optional<std::int64_t> ts;
    if (auto it = block_times.find(e.block_number); it != block_times.end()) ts = it->second;
    auto price = co_await prices->eth_usd_at_block(e.block_number, ts);
    // Errors, and stale or non-positive prices, leave the record without a value instead of
    // failing the batch.
    if (!price.ok() || !price->has_value()) continue;
    const auto native_amount = swaps::native_amount(sold, bought);
    if (!native_amount) continue;
    const double value = *native_amount * (*price)->first;
    e.add_enriched_field("value_usd", json_float(value));
    e.add_enriched_text("value_usd_method", swaps::kWethChainlink);
    e.add_enriched_field("chainlink_updated_at", (*price)->second);
    e.value_usd = value;
    e.value_usd_method = swaps::kWethChainlink;
  }
  co_return Unit{};
}

}  // namespace quorvane::enrichment
