/*
 * Text forms of the two setting enums, the presets, the endpoint layer's slice of the settings,
 * and a millisecond-to-Duration conversion that saturates instead of overflowing. Every preset
 * starts from default_config, so the endpoint list and all other defaults come from there and only
 * the streaming fields differ.
 */
#include "config.hpp"

namespace quorvane {

const char* const kDefaultRpcUrls[2] = {
    "https://ethereum-rpc.publicnode.com",
    "https://eth.llamarpc.com",
};

std::string_view display_name(StreamingMode mode) {
  switch (mode) {
    case StreamingMode::Immediate: return "Immediate";
    case StreamingMode::Balanced: return "Balanced";
    case StreamingMode::Throughput: return "Throughput";
    case StreamingMode::Custom: return "Custom";
  }
  // Reached only for a value outside the four enumerators, which then reads as the default mode.
  return "Balanced";
}

std::string_view text_form(ProviderStrategy strategy) {
  // Any value other than Shard, an out-of-range one included, prints as race.
  return strategy == ProviderStrategy::Shard ? "shard" : "race";
}

std::optional<ProviderStrategy> parse_provider_strategy(std::string_view text) {
  if (text == "race") return ProviderStrategy::Race;
  if (text == "shard") return ProviderStrategy::Shard;
  return std::nullopt;
}

// Copies field by field; an EndpointSettings field not assigned here keeps its own default.
rpc::EndpointSettings QuorvaneConfig::endpoint_settings() const {
  rpc::EndpointSettings settings;
  settings.rpc_urls = rpc_urls;
  settings.connection_timeout = connection_timeout;
  settings.call_batch_wait = call_batch_wait;
  settings.failure_threshold = failure_threshold;
  settings.recovery_timeout = recovery_timeout;
  settings.success_threshold = success_threshold;
  settings.providers_to_race = providers_to_race;
  settings.request_timeout = request_timeout;
  return settings;
}

QuorvaneConfig QuorvaneConfig::default_config() {
  QuorvaneConfig config;
  config.rpc_urls = {kDefaultRpcUrls[0], kDefaultRpcUrls[1]};
  return config;
}

QuorvaneConfig QuorvaneConfig::immediate_streaming() {
  QuorvaneConfig config = default_config();
  config.streaming_mode = StreamingMode::Immediate;
  // Each item goes out on its own with one batch in flight; the balanced preset differs only in
  // allowing four concurrent batches.
  config.streaming_batch_size = 1;
  config.max_concurrent_batches = 1;
  return config;
}

QuorvaneConfig QuorvaneConfig::balanced_streaming() {
  QuorvaneConfig config = default_config();
  config.streaming_mode = StreamingMode::Balanced;
  config.streaming_batch_size = 1;
  config.max_concurrent_batches = 4;
  return config;
}

Duration duration_from_millis(std::uint64_t millis) {
  // Split first so that huge millisecond counts cannot overflow the nanosecond total
  // before the seconds are taken out.
  const auto seconds = millis / 1000;
  // Example: 1500 ms gives 1 second and 500,000,000 nanoseconds.
  const auto nanos = (millis % 1000) * 1'000'000;
  // The largest whole-second count whose nanosecond total still fits in int64 after up to
  // 999,999,999 more nanoseconds are added; anything above saturates to Duration::max().
  constexpr std::uint64_t max_seconds = static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000) - 1;
  if (seconds > max_seconds) return Duration::max();
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

}  // namespace quorvane
