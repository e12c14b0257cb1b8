#pragma once
// Leveled log lines, one logger per source target ("quorvane::stream", ...), all
// writing to standard error. Nothing is written until install_logger() runs.
#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::logging {

// The logger of a target, created on first use (silent until installed).
spdlog::logger& get(std::string_view target);

// Installs the process logger from QUORVANE_LOG (level filter, e.g. "info" or
// "warn,quorvane::stream=debug"; no variable: errors only) and QUORVANE_LOG_STYLE
// ("auto", "always", "never"). Only the first call has an effect; returns whether
// this call installed it.
bool install_logger();
bool installed();

// Applies a filter text directly, for tests: same syntax as QUORVANE_LOG.
void apply_filter(std::string_view filter);

// Collects every line written while it lives, as "LEVEL target: message" (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Durations as "1.5s", "12.5ms", "250µs", "80ns": whole digits, no rounding.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace quorvane::logging

namespace quorvane::log {
// The targets used across the system.
inline spdlog::logger& rpc_orchestrator() { return logging::get("quorvane::rpc_orchestrator"); }
inline spdlog::logger& circuit_breaker() { return logging::get("quorvane::circuit_breaker"); }
inline spdlog::logger& rpc_retry_service() { return logging::get("quorvane::rpc_retry_service"); }
inline spdlog::logger& service() { return logging::get("quorvane::service"); }
inline spdlog::logger& token_metadata_service() { return logging::get("quorvane::token_metadata_service"); }
inline spdlog::logger& chainlink_price_service() { return logging::get("quorvane::chainlink_price_service"); }
inline spdlog::logger& enrichment() { return logging::get("quorvane::enrichment"); }
inline spdlog::logger& enrichment_transaction() { return logging::get("quorvane::enrichment::transaction"); }
inline spdlog::logger& enrichment_timestamp() { return logging::get("quorvane::enrichment::timestamp"); }
inline spdlog::logger& enrichment_token_metadata() { return logging::get("quorvane::enrichment::token_metadata"); }
inline spdlog::logger& enrichment_trade_direction() { return logging::get("quorvane::enrichment::trade_direction"); }
inline spdlog::logger& event_pipeline() { return logging::get("quorvane::event_pipeline"); }
inline spdlog::logger& stream() { return logging::get("quorvane::stream"); }
inline spdlog::logger& individual_stream() { return logging::get("quorvane::individual_stream"); }
}  // namespace quorvane::log
