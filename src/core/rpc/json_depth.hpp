#pragma once
// How deep the fast JSON readers go: Boost.JSON's default nesting limit, which
// the general reading applies, so an answer one of them refuses for its depth
// the other refuses too.
#include <cstddef>

namespace quorvane::rpc {

inline constexpr std::size_t kMaxJsonDepth = 32;

}  // namespace quorvane::rpc
