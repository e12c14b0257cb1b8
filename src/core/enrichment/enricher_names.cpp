/*
 * Builds enrichment pipelines from lists of enricher names in list order, plus two fixed presets
 * built the same way.
 */
#include "enricher_names.hpp"

#include "price_usd.hpp"
#include "token_metadata.hpp"
#include "trade_direction.hpp"
#include "transaction.hpp"

namespace quorvane::enrichment {

Result<EnrichmentPipeline> from_names(const std::vector<std::string>& names) {
  EnrichmentPipeline pipeline;
  for (const auto& name : names) {
    // Names must match exactly. A repeated name adds a second instance, and an empty list yields
    // an empty pipeline.
    if (name == "transaction") pipeline.add_enricher(std::make_shared<TransactionEnricher>());
    else if (name == "timestamp") pipeline.add_enricher(std::make_shared<TimestampEnricher>());
    else if (name == "token_metadata") pipeline.add_enricher(std::make_shared<TokenMetadataEnricher>());
    else if (name == "trade_direction") pipeline.add_enricher(std::make_shared<TradeDirectionEnricher>());
    else if (name == "price_usd") pipeline.add_enricher(std::make_shared<PriceUsdEnricher>());
    else return ErrorReport("Unknown enricher: " + name);
  }
  return pipeline;
}

EnrichmentPipeline EnrichmentPresets::minimal() {
  // value() cannot fail here because every preset name is one of the five known ones.
  return std::move(from_names({"transaction", "token_metadata", "trade_direction"}).value());
}

EnrichmentPipeline EnrichmentPresets::standard() {
  return std::move(from_names({"transaction", "timestamp", "token_metadata", "trade_direction"}).value());
}

}  // namespace quorvane::enrichment
