#pragma once
#include "swap_enricher.hpp"

namespace quorvane::enrichment {

// Which token the taker sold and which it bought, with decimal amounts.
class TradeDirectionEnricher final : public SwapEnricher {
 public:
  std::string name() const override { return "trade_direction"; }
  std::vector<std::string> required_fields() const override {
    return {"token0_address", "token1_address", "token0_symbol", "token1_symbol", "token0_decimals", "token1_decimals"};
  }
  // The direction comes from the two token addresses alone; symbols and
  // decimals are copied where present.
  std::vector<std::string> record_inputs() const override { return {"token0_address", "token1_address"}; }
  std::vector<std::string> provided_fields() const override {
    return {"token_bought_address", "token_sold_address", "token_bought_symbol", "token_sold_symbol",
            "token_bought_amount_raw", "token_sold_amount_raw", "token_bought_amount", "token_sold_amount"};
  }
  asio::awaitable<Result<Unit>> enrich(std::vector<SwapEvent>& events, const service::QuorvaneService& service) const override;

  // The same work without the coroutine frame (the enricher never waits).
  static void enrich_records(std::vector<SwapEvent>& events);
};

// The V2 rule: token0 was sold when amount0In is a non-empty unsigned 256-bit
// base-10 number (a leading "+" allowed) above zero.
bool v2_token0_sold(const SwapEvent& event);

}  // namespace quorvane::enrichment
