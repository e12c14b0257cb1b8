#pragma once
#include <memory>
#include <vector>

#include "swap_enricher.hpp"

namespace quorvane::enrichment {

// An ordered list of enrichers, run one after another over a whole record list.
// Built once per stream and read-only afterwards, so concurrent runs need no lock.
class EnrichmentPipeline {
 public:
  EnrichmentPipeline& add_enricher(std::shared_ptr<const SwapEnricher> enricher) {
    enrichers_.push_back(std::move(enricher));
    return *this;
  }
  const std::vector<std::shared_ptr<const SwapEnricher>>& enrichers() const { return enrichers_; }

  // Whether one record has the inputs: the core fields always count as present,
  // any other name only as a key of its enriched fields.
  static bool record_has_required_fields(const SwapEvent& event, const std::vector<std::string>& required);
  // The same judgement on the first record only (true for an empty list).
  static bool check_required_fields(const std::vector<SwapEvent>& events, const std::vector<std::string>& required);

  // Runs every enricher over all records when the first has its required fields
  // (each enricher copes with records lacking them); otherwise warns and runs it
  // over the records that have its record inputs. Stops at the first error.
  asio::awaitable<Result<Unit>> enrich_all(std::vector<SwapEvent>& events, const service::QuorvaneService& service) const;

 private:
  std::vector<std::shared_ptr<const SwapEnricher>> enrichers_;
};

}  // namespace quorvane::enrichment
