#pragma once
// Which amounts of a Swap log went in and which came out: the one rule every
// decoder applies, on the log's words.
#include <cstddef>

#include "chain/bytes.hpp"
#include "chain/u256.hpp"

namespace quorvane::swaps {

// Indexes of data words: what the taker sold, what it bought.
struct SwapSides {
  std::size_t sold = 0;
  std::size_t bought = 0;
  bool token0_sold = false;
  bool bought_negated = false;  // V3: the bought amount is the pool's negative one, negated
  bool sold_negated = false;    // V4: the sold amount is the swapper's negative one, negated
};

// V2 (amount0In, amount1In, amount0Out, amount1Out): token0 went in when
// amount0In is not zero; what came out is the other token's.
inline SwapSides v2_sides(chain::WordView amount0_in) {
  const bool token0_in = !chain::word_is_zero(amount0_in);
  return token0_in ? SwapSides{0, 3, true, false} : SwapSides{1, 2, false, false};
}

// V3 (amount0, amount1, ...), signed from the pool's side: a negative amount
// left the pool, so that token was bought.
inline SwapSides v3_sides(chain::WordView amount0) {
  const bool token0_out = chain::word_is_negative(amount0);
  return token0_out ? SwapSides{1, 0, false, true} : SwapSides{0, 1, true, true};
}

// V4 (amount0, amount1, ...), signed from the swapper's side, the opposite of
// V3: a negative amount is what the swapper paid into the pool, so that token
// was sold; the other came out to it.
inline SwapSides v4_sides(chain::WordView amount0) {
  const bool token0_in = chain::word_is_negative(amount0);
  return token0_in ? SwapSides{0, 1, true, false, true} : SwapSides{1, 0, false, false, true};
}

}  // namespace quorvane::swaps
