#include "swaps/swap_row.hpp"

#include <algorithm>
#include <tuple>

#include "chain/address.hpp"
#include "chain/topics.hpp"
#include "chain/u256.hpp"

namespace quorvane::swaps {
namespace {

chain::Word word_at(const std::uint8_t* data, std::size_t index) {
  chain::Word w{};
  std::copy_n(data + index * 32, 32, w.begin());
  return w;
}

// The direction rule reads amount0In as a number of at most 128 bits; a larger
// one counts as "token1 sold" there, and this keeps to that.
bool fits_u128_nonzero(const chain::Word& w) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (w[i] != 0) return false;
  }
  return !chain::word_is_zero(w);
}

}  // namespace

bool swap_fields(std::size_t topic_count, const chain::Hash32* topics, std::size_t data_size, const std::uint8_t* data,
                 SwapRow& row) {
  if (topic_count < 3) return false;
  const bool is_v2 = topics[0] == chain::uniswap_v2_swap_topic();
  const bool is_v3 = !is_v2 && topics[0] == chain::uniswap_v3_swap_topic();
  if ((!is_v2 || data_size < 128) && (!is_v3 || data_size < 160)) return false;
  row.sender = chain::address_from_word(topics[1]);
  row.recipient = chain::address_from_word(topics[2]);
  if (is_v2) {
    row.protocol = Protocol::UniswapV2;
    const auto a0_in = word_at(data, 0), a1_in = word_at(data, 1);
    const auto a0_out = word_at(data, 2), a1_out = word_at(data, 3);
    const bool token0_in = !chain::word_is_zero(a0_in);
    row.sold = token0_in ? a0_in : a1_in;
    row.bought = token0_in ? a1_out : a0_out;
    row.token0_sold = fits_u128_nonzero(a0_in);
  } else {
    row.protocol = Protocol::UniswapV3;
    const auto a0 = word_at(data, 0), a1 = word_at(data, 1);
    const bool token0_out = chain::word_is_negative(a0);
    row.sold = token0_out ? a1 : a0;
    row.bought = chain::negate_word(token0_out ? a0 : a1);
    row.token0_sold = !token0_out;
  }
  return true;
}

void decode_swaps(const std::vector<chain::Log>& logs, std::vector<SwapRow>& out) {
  out.reserve(out.size() + logs.size());
  for (const auto& log : logs) {
    SwapRow row;
    if (!swap_fields(log.topics.size(), log.topics.data(), log.data.size(), log.data.data(), row)) continue;
    row.block = log.block_number.value_or(0);
    row.log_index = log.log_index.value_or(0);
    row.tx_hash = log.transaction_hash.value_or(chain::Hash32{});
    row.pool = log.address;
    out.push_back(row);
  }
}

void order_and_dedupe(std::vector<SwapRow>& rows) {
  auto key = [](const SwapRow& r) { return std::tie(r.block, r.log_index, r.tx_hash); };
  auto before = [&](const SwapRow& a, const SwapRow& b) { return key(a) < key(b); };
  // Nodes answer in order; sorting rows of ~180 bytes would move them all for nothing.
  if (!std::is_sorted(rows.begin(), rows.end(), before)) std::stable_sort(rows.begin(), rows.end(), before);
  rows.erase(std::unique(rows.begin(), rows.end(), [&](const SwapRow& a, const SwapRow& b) { return key(a) == key(b); }),
             rows.end());
}

}  // namespace quorvane::swaps
