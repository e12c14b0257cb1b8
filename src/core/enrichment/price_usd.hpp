#pragma once
#include "swap_enricher.hpp"

namespace quorvane::enrichment {

// A USD value per swap: the stable-coin side's amount, or the wrapped native side's
// amount times the Chainlink price at the swap's block.
class PriceUsdEnricher final : public SwapEnricher {
 public:
  std::string name() const override { return "price_usd"; }
  std::vector<std::string> required_fields() const override {
    return {"token0_address",       "token1_address",     "token0_decimals",     "token1_decimals",
            "token_bought_address", "token_sold_address", "token_bought_amount", "token_sold_amount"};
  }
  std::vector<std::string> provided_fields() const override { return {"value_usd", "value_usd_method", "chainlink_updated_at"}; }
  asio::awaitable<Result<Unit>> enrich(std::vector<SwapEvent>& events, const service::QuorvaneService& service) const override;
};

inline constexpr const char* kChainlinkEthUsdAggregator = "0x5f4ec3df9cbd43714fe2740f5e3616155c5b8419";
inline constexpr const char* kWethAddress = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2";

bool is_stable_symbol(std::string_view symbol);

}  // namespace quorvane::enrichment
