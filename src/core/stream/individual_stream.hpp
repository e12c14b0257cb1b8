#pragma once
// The individual swap stream: one block at a time, each swap enriched on its own
// and sent as a one-row batch as soon as it is found. No deduplication.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch_stream.hpp"

namespace quorvane::stream {

struct IndividualStreamRequest {
  std::vector<std::string> protocols;
  std::uint64_t from_block = 0;
  std::uint64_t to_block = 0;
  std::optional<std::string> address;
  std::vector<std::string> rpc_urls;
  std::optional<bool> enrich_timestamps;
  std::optional<bool> enrich_usd;
  std::optional<std::vector<std::string>> routers;
};

// Checks the request and starts the task; all network work happens in the task.
Result<StreamQueuePtr, EntryError> stream_individual_swaps(IndividualStreamRequest request);

}  // namespace quorvane::stream
