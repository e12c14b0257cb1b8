#include "price_usd.hpp"

#include <map>
#include <set>

#include "chain/address.hpp"
#include "chainlink_price_service.hpp"
#include "parse_address.hpp"

namespace quorvane::enrichment {
namespace {

constexpr const char* kStableAddresses[] = {
    "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48",  // USDC
    "0xdAC17F958D2ee523a2206206994597C13D831ec7",  // USDT
    "0x6B175474E89094C44Da98b954EedeAC495271d0F",  // DAI
};

constexpr const char* kStableSymbols[] = {"dai", "usdc", "usdt", "busd", "tusd", "usdd", "usdce", "fdusd", "usdc.e", "usdt.e"};

bool stable_by_address(const std::optional<std::string>& address, const std::set<std::string>& configured) {
  if (!address) return false;
  if (configured.count(chain::ascii_lower(*address)) != 0) return true;
  for (const char* known : kStableAddresses) {
    if (chain::equals_ignore_ascii_case(known, *address)) return true;
  }
  return false;
}

bool stable_by_symbol(const std::optional<std::string>& symbol) { return symbol && is_stable_symbol(*symbol); }

void write_value(SwapEvent& e, double value, const char* method) {
  e.add_enriched_field("value_usd", json_float(value));
  e.add_enriched_text("value_usd_method", method);
  e.value_usd = value;
  e.value_usd_method = method;
}

// The aggregator to read, if any: from the overrides when present, else the
// built-in feed on chain 1 only.
asio::awaitable<std::optional<chain::Address>> choose_aggregator(const service::QuorvaneService& service) {
  const auto& overrides = service.config().network_overrides;
  if (overrides) {
    if (!overrides->native_usd_aggregator) co_return std::nullopt;
    auto parsed = parse_address(*overrides->native_usd_aggregator);
    if (!parsed.ok()) co_return std::nullopt;
    co_return *parsed;
  }
  auto chain_id = co_await service.get_chain_id();
  if (!chain_id.ok() || *chain_id != 1) co_return std::nullopt;
  co_return *parse_address(kChainlinkEthUsdAggregator);
}

}  // namespace

bool is_stable_symbol(std::string_view symbol) {
  const std::string lower = chain::ascii_lower(symbol);
  for (const char* s : kStableSymbols) {
    if (lower == s) return true;
  }
  return lower.find("usdc") != std::string::npos || lower.find("usdt") != std::string::npos ||
         lower.find("usd") != std::string::npos;
}

asio::awaitable<Result<Unit>> PriceUsdEnricher::enrich(std::vector<SwapEvent>& events,
                                                       const service::QuorvaneService& service) const {
  if (events.empty()) co_return Unit{};
  const auto& config = service.config();
  std::optional<ChainlinkPriceService> prices;
  if (auto aggregator = co_await choose_aggregator(service)) prices.emplace(config.rpc_urls, *aggregator);

  std::map<std::uint64_t, std::int64_t> block_times;
  for (const auto& e : events) {
    if (block_times.count(e.block_number) != 0) continue;
    auto ts = co_await service.get_block_timestamp(e.block_number);
    if (ts.ok() && ts->has_value()) block_times[e.block_number] = static_cast<std::int64_t>(**ts);
  }

  std::set<std::string> configured_stables;
  std::optional<std::string> native_wrapped;
  if (config.network_overrides) {
    for (const auto& a : config.network_overrides->stable_addresses) configured_stables.insert(chain::ascii_lower(a));
    native_wrapped = config.network_overrides->native_wrapped;
  }
  auto is_native = [&native_wrapped](const std::optional<std::string>& address) {
    if (!address) return false;
    if (native_wrapped && chain::equals_ignore_ascii_case(*native_wrapped, *address)) return true;
    return chain::equals_ignore_ascii_case(kWethAddress, *address);
  };

  for (auto& e : events) {
    const auto sold = e.get_enriched_string("token_sold_address");
    const auto bought = e.get_enriched_string("token_bought_address");
    const auto sold_symbol = e.get_enriched_string("token_sold_symbol");
    const auto bought_symbol = e.get_enriched_string("token_bought_symbol");
    const bool sold_by_address = stable_by_address(sold, configured_stables);
    if ((sold_by_address || stable_by_symbol(sold_symbol)) && e.token_sold_amount) {
      write_value(e, *e.token_sold_amount, sold_by_address ? "stable_passthrough" : "stable_symbol_passthrough");
      continue;
    }
    const bool bought_by_address = stable_by_address(bought, configured_stables);
    if ((bought_by_address || stable_by_symbol(bought_symbol)) && e.token_bought_amount) {
      write_value(e, *e.token_bought_amount, bought_by_address ? "stable_passthrough" : "stable_symbol_passthrough");
      continue;
    }
    if (!prices || !(is_native(sold) || is_native(bought))) continue;
    std::optional<std::int64_t> ts;
    if (auto it = block_times.find(e.block_number); it != block_times.end()) ts = it->second;
    auto price = co_await prices->eth_usd_at_block(e.block_number, ts);
    if (!price.ok() || !price->has_value()) continue;
    std::optional<double> native_amount;
    if (is_native(sold) && e.token_sold_amount) {
      native_amount = e.token_sold_amount;
    } else if (is_native(bought) && e.token_bought_amount) {
      native_amount = e.token_bought_amount;
    }
    if (!native_amount) continue;
    const double value = *native_amount * (*price)->first;
    e.add_enriched_field("value_usd", json_float(value));
    e.add_enriched_text("value_usd_method", "weth_chainlink");
    e.add_enriched_field("chainlink_updated_at", (*price)->second);
    e.value_usd = value;
    e.value_usd_method = "weth_chainlink";
  }
  co_return Unit{};
}

}  // namespace quorvane::enrichment
