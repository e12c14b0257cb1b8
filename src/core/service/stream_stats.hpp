#pragma once
#include <atomic>
#include <cstdint>

namespace quorvane::service {

// Counters of the streams run on one service, shared by all its copies.
struct StreamStats {
  std::atomic<std::uint64_t> events_extracted{0};
  std::atomic<std::uint64_t> events_enriched{0};
  std::atomic<std::uint64_t> batches_emitted{0};
  std::atomic<std::uint64_t> rows_emitted{0};
  std::atomic<std::uint64_t> enrichment_errors{0};
};

}  // namespace quorvane::service
