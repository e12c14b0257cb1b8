#pragma once
// What the endpoint layer is set up with: its share of the application's
// settings, and nothing of streams, filters or enrichment.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

using Duration = std::chrono::nanoseconds;

namespace rpc {

struct EndpointSettings {
  std::vector<std::string> rpc_urls;
  Duration connection_timeout = std::chrono::seconds(2);
  Duration call_batch_wait = std::chrono::milliseconds(10);
  // The circuit breaker of each endpoint.
  std::uint64_t failure_threshold = 5;
  Duration recovery_timeout = std::chrono::seconds(30);
  std::uint64_t success_threshold = 3;
  std::uint64_t providers_to_race = 2;
  // Upper bound on any single endpoint request.
  Duration request_timeout = std::chrono::seconds(30);
};

}  // namespace rpc
}  // namespace quorvane
