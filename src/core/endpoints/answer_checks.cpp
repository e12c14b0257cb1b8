#include "endpoints/answer_checks.hpp"

#include <string>

namespace quorvane::endpoints {

ErrorReport head_below(std::uint64_t head, std::uint64_t block) {
  return ErrorReport(ErrorCause::Unavailable, "the endpoint's head block " + std::to_string(head) +
                                                  " is below the requested block " + std::to_string(block));
}

ErrorReport unconfirmed_nothing(std::string_view url) {
  return ErrorReport(ErrorCause::Unavailable,
                     "an empty answer from " + std::string(url) + " was not confirmed by another endpoint");
}

}  // namespace quorvane::endpoints
