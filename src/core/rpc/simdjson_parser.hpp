#pragma once
// A simdjson parser whose depth limit is the general reading's: an answer one
// of them refuses for its depth the other refuses too.
#include <simdjson.h>

#include "rpc/json_depth.hpp"

namespace quorvane::rpc::fast {

namespace dom = simdjson::dom;

inline dom::parser depth_limited_parser() {
  dom::parser parser;
  // The depth given here stays when the parser later grows for a larger answer;
  // simdjson's bound is exclusive, Boost.JSON's inclusive.
  // A failed allocation leaves a parser that allocates at its first parse.
  const auto allocated = parser.allocate(dom::MINIMAL_DOCUMENT_CAPACITY, kMaxJsonDepth + 1);
  (void)allocated;
  return parser;
}

}  // namespace quorvane::rpc::fast
