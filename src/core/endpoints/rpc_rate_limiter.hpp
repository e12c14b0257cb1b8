#pragma once
// Per-endpoint limit figures (reported, not enforced) and the pool's request metrics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane::rpc {

struct RpcProviderLimits {
  std::uint64_t compute_units_per_second = 1000;
  std::uint64_t retries = 3;

  static RpcProviderLimits from_url(std::string_view url);
};

struct LoadMetrics {
  std::uint64_t total_requests = 0;
  std::uint64_t rate_limit_hits = 0;
  std::uint64_t active_requests = 0;
  double requests_per_second = 0.0;
  std::map<std::string, std::uint64_t> method_counts;
  std::chrono::nanoseconds measurement_duration{0};
};

class GlobalRpcMetrics {
 public:
  GlobalRpcMetrics() : start_time_(std::chrono::steady_clock::now()) {}

  // Counts a request as started: total, active and its method.
  void record_request(std::string_view method);
  // The caller ends a counted request itself, successful or not.
  void end_request() { active_requests_.fetch_sub(1); }
  LoadMetrics get_load_metrics() const;

 private:
  std::atomic<std::uint64_t> total_requests_{0};
  std::atomic<std::uint64_t> rate_limit_hits_{0};
  std::atomic<std::uint64_t> active_requests_{0};
  mutable std::mutex methods_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> method_counts_;
  const std::chrono::steady_clock::time_point start_time_;
};

// Ends a counted request when it leaves scope, on every path.
class ActiveRequestGuard {
 public:
  explicit ActiveRequestGuard(GlobalRpcMetrics& metrics) : metrics_(&metrics) {}
  ActiveRequestGuard(const ActiveRequestGuard&) = delete;
  ActiveRequestGuard& operator=(const ActiveRequestGuard&) = delete;
  ~ActiveRequestGuard() { metrics_->end_request(); }

 private:
  GlobalRpcMetrics* metrics_;
};

}  // namespace quorvane::rpc
