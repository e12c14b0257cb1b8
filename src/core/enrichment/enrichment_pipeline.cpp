/*
 * Runs a pipeline's enrichers in order over a batch of records. For each enricher it decides
 * whether the enricher sees every record or only those carrying its record inputs. The
 * required-field test looks at the first record alone, and the per-record test picks the fallback
 * subset.
 */
#include "enrichment_pipeline.hpp"

#include "logging.hpp"

namespace quorvane::enrichment {

namespace {

// These names always count as present and are never looked up in the enriched fields.
bool is_core_field(const std::string& name) {
  return name == "tx_hash" || name == "log_index" || name == "block_number" || name == "dex_protocol" ||
         name == "pool_address";
}

}  // namespace

bool EnrichmentPipeline::record_has_required_fields(const SwapEvent& event, const std::vector<std::string>& required) {
  for (const auto& name : required) {
    if (!is_core_field(name) && !event.enriched_fields.contains(name)) return false;
  }
  return true;
}

bool EnrichmentPipeline::check_required_fields(const std::vector<SwapEvent>& events,
                                               const std::vector<std::string>& required) {
  // An empty batch, or an enricher with no requirements, passes without any record being examined.
  if (events.empty() || required.empty()) return true;
  return record_has_required_fields(events.front(), required);
}

asio::awaitable<Result<Unit>> EnrichmentPipeline::enrich_all(std::vector<SwapEvent>& events,
                                                             const service::QuorvaneService& service) const {
  auto& log = log::enrichment();
  for (const auto& enricher : enrichers_) {
    const auto name = enricher->name();
    log.info("🔧 [EnrichmentPipeline] Running enricher: {} for {} events", name, events.size());
    const auto required = enricher->required_fields();
    std::vector<std::size_t> ready;
    if (!check_required_fields(events, required)) {
      log.warn("Skipping enricher {} - missing required fields", name);
      // The first record alone must not cost every other record of its batch the
      // enricher's fields: those with what the enricher needs still get them.
      const auto inputs = enricher->record_inputs();
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (record_has_required_fields(events[i], inputs)) ready.push_back(i);
      }
      // When no record qualifies, this enricher is skipped entirely and the next one runs.
      if (ready.empty()) continue;
    } else {
      // Each enricher copes with records that lack its inputs.
      ready.resize(events.size());
      for (std::size_t i = 0; i < events.size(); ++i) ready[i] = i;
    }
    (void)enricher->provided_fields();
    // When every record qualifies, the enricher runs on the whole batch in place, with no copying.
    if (ready.size() == events.size()) {
      auto result = co_await enricher->enrich(events, service);
      if (!result.ok()) co_return result;
      continue;
    }
    log.debug("Enricher {} runs on {} of {} events; the others lack its inputs", name, ready.size(), events.size());
    std::vector<SwapEvent> subset;
    subset.reserve(ready.size());
    // Records are moved into a contiguous subset in their original order, and ready[k] remembers
    // where subset[k] came from.
    for (const auto i : ready) subset.push_back(std::move(events[i]));
    auto result = co_await enricher->enrich(subset, service);
    // Put the records back even on an error: the changes already made stay.
    for (std::size_t k = 0; k < ready.size(); ++k) events[ready[k]] = std::move(subset[k]);
    if (!result.ok()) co_return result;
  }
  // Reached only when no enricher reported an error.
  co_return Unit{};
}

}  // namespace quorvane::enrichment
