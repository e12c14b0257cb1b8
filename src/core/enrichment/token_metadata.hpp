#pragma once
#include "swap_enricher.hpp"

namespace quorvane::enrichment {

// The pool's two tokens with their symbols and decimals. Throttled hard on purpose:
// one pool and one token at a time with pauses, for rate-limited endpoints.
class TokenMetadataEnricher final : public SwapEnricher {
 public:
  std::string name() const override { return "token_metadata"; }
  std::vector<std::string> required_fields() const override { return {"pool_address", "dex_protocol"}; }
  std::vector<std::string> provided_fields() const override {
    return {"token0_address", "token1_address", "token0_symbol", "token1_symbol", "token0_decimals", "token1_decimals"};
  }
  asio::awaitable<Result<Unit>> enrich(std::vector<SwapEvent>& events, const service::QuorvaneService& service) const override;
};

}  // namespace quorvane::enrichment
