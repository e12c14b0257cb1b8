#pragma once
// Which chain a set of endpoints serves: endpoints of another chain would mix
// its logs and blocks into this one's rows.
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"

namespace quorvane::endpoints {

// The chain most endpoints report (a tie goes to the earliest endpoint's); an
// error naming every endpoint's answer when, among several, no two agree.
Result<std::uint64_t> majority_chain(const std::vector<std::string>& names, const std::vector<std::uint64_t>& chain_ids);

// The warning for an endpoint left out for reporting `reported` instead of `chosen`.
std::string leaving_out(const std::string& name, std::uint64_t reported, std::uint64_t chosen);

}  // namespace quorvane::endpoints
