#pragma once
// The interface every enricher implements. Enrichers keep no state between calls,
// log their own problems and leave fields absent rather than fail their caller.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "error.hpp"
#include "service/quorvane_service.hpp"
#include "swap_event.hpp"

namespace quorvane::enrichment {

namespace asio = boost::asio;

class SwapEnricher {
 public:
  virtual ~SwapEnricher() = default;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> required_fields() const = 0;
  virtual std::vector<std::string> provided_fields() const = 0;
  // What one record needs for the enricher to give it anything: a batch whose
  // first record lacks the required fields still enriches the records that have
  // these.
  virtual std::vector<std::string> record_inputs() const { return required_fields(); }
  // Changes the records in place; the caller keeps both arguments alive until done.
  virtual asio::awaitable<Result<Unit>> enrich(std::vector<SwapEvent>& events,
                                               const service::QuorvaneService& service) const = 0;
};

}  // namespace quorvane::enrichment
