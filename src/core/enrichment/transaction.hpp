#pragma once
#include "swap_enricher.hpp"

namespace quorvane::enrichment {

// Sender and destination of each record's transaction, one request at a time.
class TransactionEnricher final : public SwapEnricher {
 public:
  std::string name() const override { return "transaction"; }
  std::vector<std::string> required_fields() const override { return {"tx_hash"}; }
  std::vector<std::string> provided_fields() const override { return {"tx_from", "tx_to", "gas_used"}; }
  asio::awaitable<Result<Unit>> enrich(std::vector<SwapEvent>& events, const service::QuorvaneService& service) const override;
};

// The block time of each record, one request per distinct block, all at once.
class TimestampEnricher final : public SwapEnricher {
 public:
  std::string name() const override { return "timestamp"; }
  std::vector<std::string> required_fields() const override { return {"block_number"}; }
  std::vector<std::string> provided_fields() const override { return {"block_timestamp"}; }
  asio::awaitable<Result<Unit>> enrich(std::vector<SwapEvent>& events, const service::QuorvaneService& service) const override;
};

}  // namespace quorvane::enrichment
