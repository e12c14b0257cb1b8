#pragma once
// The settings record every service is created from, and its presets.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/endpoint_settings.hpp"

namespace quorvane {

enum class StreamingMode : std::uint8_t { Immediate = 0, Balanced = 1, Throughput = 2, Custom = 3 };
std::string_view display_name(StreamingMode mode);

enum class ProviderStrategy : std::uint8_t { Race = 0, Shard = 1 };
std::string_view text_form(ProviderStrategy strategy);
// Exactly "race" or "shard"; anything else (other letter case included) is refused.
std::optional<ProviderStrategy> parse_provider_strategy(std::string_view text);

// Per-network addresses replacing the built-in Ethereum mainnet choices.
struct NetworkOverrides {
  std::optional<std::string> native_wrapped;
  std::optional<std::string> native_usd_aggregator;
  std::vector<std::string> stable_addresses;
  std::vector<std::string> warmup_tokens;

  bool operator==(const NetworkOverrides&) const = default;
};

struct QuorvaneConfig {
  std::vector<std::string> rpc_urls;
  std::uint64_t max_concurrent_requests = 10;
  std::uint64_t cache_size = 1000;
  Duration connection_timeout = std::chrono::seconds(2);
  Duration call_batch_wait = std::chrono::milliseconds(10);
  std::uint64_t batch_size = 1;
  std::uint64_t failure_threshold = 5;
  Duration recovery_timeout = std::chrono::seconds(30);
  std::uint64_t success_threshold = 3;
  std::optional<double> volume_filter;
  std::optional<std::vector<std::string>> token_whitelist;
  std::optional<std::vector<std::string>> token_blacklist;
  StreamingMode streaming_mode = StreamingMode::Balanced;
  std::uint64_t streaming_batch_size = 1;
  std::uint64_t max_concurrent_batches = 4;
  std::uint64_t providers_to_race = 2;
  bool shard_logs = false;
  ProviderStrategy provider_strategy = ProviderStrategy::Race;
  std::optional<NetworkOverrides> network_overrides;
  std::optional<std::vector<std::string>> routers;
  // Upper bound on any single endpoint request, so a silent endpoint cannot stall a
  // race, a shard or a stream. Not settable from Python.
  Duration request_timeout = std::chrono::seconds(30);

  // The endpoint layer's share of these settings.
  rpc::EndpointSettings endpoint_settings() const;

  static QuorvaneConfig default_config();
  static QuorvaneConfig immediate_streaming();
  static QuorvaneConfig balanced_streaming();

  bool operator==(const QuorvaneConfig&) const = default;
};

// Public Ethereum mainnet endpoints used when nothing else is configured.
extern const char* const kDefaultRpcUrls[2];

// Milliseconds as given to the builder, split exactly into seconds and nanoseconds.
Duration duration_from_millis(std::uint64_t millis);

}  // namespace quorvane
