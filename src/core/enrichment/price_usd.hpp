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
  // A side's address is enough: a stablecoin side with its amount values the
  // swap whatever the other side lacks.
  std::vector<std::string> record_inputs() const override { return {"token_bought_address", "token_sold_address"}; }
  std::vector<std::string> provided_fields() const override { return {"value_usd", "value_usd_method", "chainlink_updated_at"}; }
  asio::awaitable<Result<Unit>> enrich(std::vector<SwapEvent>& events, const service::QuorvaneService& service) const override;
};

}  // namespace quorvane::enrichment
