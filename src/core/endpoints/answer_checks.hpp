#pragma once
// What an endpoint's answer must be to be believed, whoever asked: nothing asked
// of blocks the endpoint has not seen; "nothing there" only on a second
// endpoint's word. (Which logs may answer a log request: rpc/log_query.hpp.)
#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "rpc/log_query.hpp"

namespace quorvane::endpoints {

// A request about `block` to an endpoint whose head is `head`, below it.
ErrorReport head_below(std::uint64_t head, std::uint64_t block);

// An empty or null answer that no second endpoint confirmed.
ErrorReport unconfirmed_nothing(std::string_view url);

// Whether an error answer says the endpoint has no such method (as opposed to
// failing this one call): asking it again is pointless.
bool lacks_method(const ErrorReport& error);

}  // namespace quorvane::endpoints
