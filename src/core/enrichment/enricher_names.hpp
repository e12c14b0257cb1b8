#pragma once
// Enrichers by name, pipelines from lists of names, and the two presets.
#include <string>
#include <vector>

#include "enrichment_pipeline.hpp"

namespace quorvane::enrichment {

// "Unknown enricher: {name}" at the first name that is not one of the five.
Result<EnrichmentPipeline> from_names(const std::vector<std::string>& names);

struct EnrichmentPresets {
  static EnrichmentPipeline minimal();   // transaction, token_metadata, trade_direction
  static EnrichmentPipeline standard();  // transaction, timestamp, token_metadata, trade_direction
};

}  // namespace quorvane::enrichment
