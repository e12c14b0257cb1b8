#include "enrichment_pipeline.hpp"

#include "logging.hpp"

namespace quorvane::enrichment {

bool EnrichmentPipeline::check_required_fields(const std::vector<SwapEvent>& events,
                                               const std::vector<std::string>& required) {
  if (events.empty() || required.empty()) return true;
  const auto& first = events.front();
  for (const auto& name : required) {
    if (name == "tx_hash" || name == "log_index" || name == "block_number" || name == "dex_protocol" ||
        name == "pool_address") {
      continue;
    }
    if (!first.enriched_fields.contains(name)) return false;
  }
  return true;
}

asio::awaitable<Result<Unit>> EnrichmentPipeline::enrich_all(std::vector<SwapEvent>& events,
                                                             const service::QuorvaneService& service) const {
  auto& log = log::enrichment();
  for (const auto& enricher : enrichers_) {
    const auto name = enricher->name();
    log.info("🔧 [EnrichmentPipeline] Running enricher: {} for {} events", name, events.size());
    if (!check_required_fields(events, enricher->required_fields())) {
      log.warn("Skipping enricher {} - missing required fields", name);
      continue;
    }
    (void)enricher->provided_fields();
    auto result = co_await enricher->enrich(events, service);
    if (!result.ok()) co_return result;
  }
  co_return Unit{};
}

}  // namespace quorvane::enrichment
