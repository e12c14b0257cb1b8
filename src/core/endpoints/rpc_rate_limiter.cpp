/*
 * Supplies per-endpoint limit figures chosen from the URL text, plus request counters shared
 * across threads. The counters are atomics, only the per-method map sits behind a mutex, and
 * get_load_metrics copies all of them into a plain LoadMetrics snapshot.
 */
#include "endpoints/rpc_rate_limiter.hpp"

#include "chain/address.hpp"

namespace quorvane::rpc {

RpcProviderLimits RpcProviderLimits::from_url(std::string_view url) {
  // The URL is lowercased first, so each substring test matches whatever case the URL uses.
  const std::string lower = chain::ascii_lower(url);
  if (lower.find("infura") != std::string::npos) return {2640, 5};
  if (lower.find("alchemy") != std::string::npos) return {2400, 5};
  // A URL that matches neither name gets the same figures as the struct's member defaults.
  return {1000, 3};
}

void GlobalRpcMetrics::record_request(std::string_view method) {
  total_requests_.fetch_add(1);
  active_requests_.fetch_add(1);
  std::lock_guard lock(methods_mutex_);
  auto it = method_counts_.find(method);
  if (it == method_counts_.end()) it = method_counts_.emplace(std::string(method), 0).first;
  ++it->second;
}

LoadMetrics GlobalRpcMetrics::get_load_metrics() const {
  LoadMetrics m;
  m.total_requests = total_requests_.load();
  m.rate_limit_hits = rate_limit_hits_.load();
  m.active_requests = active_requests_.load();
  {
    std::lock_guard lock(methods_mutex_);
    m.method_counts.insert(method_counts_.begin(), method_counts_.end());
  }
  m.measurement_duration = std::chrono::steady_clock::now() - start_time_;
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(m.measurement_duration).count();
  // The rate is taken over whole elapsed seconds: 90 requests after 1.9 s count as 1 s, giving
  // 90.0, and under one second it reports 0.0.
  m.requests_per_second = whole_seconds > 0 ? static_cast<double>(m.total_requests) / static_cast<double>(whole_seconds) : 0.0;
  return m;
}

}  // namespace quorvane::rpc
