/*
 * Decodes Uniswap V2, V3 and V4 Swap logs into fixed-size rows and puts them in order.
 * decode_swaps passes each log to swap_fields, which tells the version by the first topic and
 * checks the lengths. swap_fields then uses the swap_sides rules to choose and sign the sold and
 * bought words. decode_swaps adds the position fields afterwards, and order_and_dedupe sorts the
 * rows by block, log index and transaction and removes repeats.
 */
#include "swaps/swap_row.hpp"

#include <algorithm>
#include <tuple>

#include "chain/address.hpp"
#include "chain/topics.hpp"
#include "chain/u256.hpp"
#include "swaps/swap_sides.hpp"

namespace quorvane::swaps {
namespace {

chain::Word word_at(const std::uint8_t* data, std::size_t index) {
  chain::Word w{};
  std::copy_n(data + index * 32, 32, w.begin());
  return w;
}

}  // namespace

bool swap_fields(std::size_t topic_count, const chain::Hash32* topics, std::size_t data_size, const std::uint8_t* data,
                 SwapRow& row) {
  // Every version reads topics 1 and 2, so a log with fewer than three topics cannot be a swap.
  if (topic_count < 3) return false;
  if (topics[0] == chain::uniswap_v4_swap_topic()) {
    // Swap(bytes32 indexed id, address indexed sender, int128 amount0, int128 amount1,
    //      uint160 sqrtPriceX96, uint128 liquidity, int24 tick, uint24 fee)
    if (data_size < 192) return false;
    row.protocol = Protocol::UniswapV4;
    row.pool_id = topics[1];
    row.sender = chain::address_from_word(topics[2]);
    row.recipient = chain::Address{};
    const auto sides = v4_sides(chain::WordView(data, 32));
    row.sold = chain::negate_word(word_at(data, sides.sold));
    row.bought = word_at(data, sides.bought);
    row.token0_sold = sides.token0_sold;
    // The fee is word 5, a big-endian uint24, so it sits in the word's last four bytes, 28 to 31.
    // They are read most significant first: bytes 00 00 0B B8 give 3000.
    const std::uint8_t* fee = data + 5 * 32 + 28;
    row.fee = static_cast<std::uint32_t>(fee[0]) << 24 | static_cast<std::uint32_t>(fee[1]) << 16 |
              static_cast<std::uint32_t>(fee[2]) << 8 | fee[3];
    return true;
  }
  const bool is_v2 = topics[0] == chain::uniswap_v2_swap_topic();
  const bool is_v3 = !is_v2 && topics[0] == chain::uniswap_v3_swap_topic();
  // Decoding continues only for V2 with at least four words (128 bytes) or V3 with at least five
  // (160 bytes); a log with any other topic fails both tests.
  if ((!is_v2 || data_size < 128) && (!is_v3 || data_size < 160)) return false;
  row.sender = chain::address_from_word(topics[1]);
  row.recipient = chain::address_from_word(topics[2]);
  if (is_v2) {
    row.protocol = Protocol::UniswapV2;
    const auto sides = v2_sides(chain::WordView(data, 32));
    row.sold = word_at(data, sides.sold);
    row.bought = word_at(data, sides.bought);
    row.token0_sold = sides.token0_sold;
  } else {
    row.protocol = Protocol::UniswapV3;
    const auto sides = v3_sides(chain::WordView(data, 32));
    row.sold = word_at(data, sides.sold);
    row.bought = chain::negate_word(word_at(data, sides.bought));
    row.token0_sold = sides.token0_sold;
  }
  return true;
}

void decode_swaps(const std::vector<chain::Log>& logs, std::vector<SwapRow>& out) {
  out.reserve(out.size() + logs.size());
  for (const auto& log : logs) {
    SwapRow row;
    if (!swap_fields(log.topics.size(), log.topics.data(), log.data.size(), log.data.data(), row)) continue;
    // A missing block number, log index or transaction hash becomes zero rather than causing the
    // log to be skipped.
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
  // std::unique removes only neighbouring rows with equal keys, which the sort has placed
  // together; because the sort is stable, the row kept is the one seen first.
  rows.erase(std::unique(rows.begin(), rows.end(), [&](const SwapRow& a, const SwapRow& b) { return key(a) == key(b); }),
             rows.end());
}

}  // namespace quorvane::swaps
