/*
 * Decodes Uniswap V2 Swap logs into records and later derives their decimal amounts. extract_swaps
 * gives decode_swap_logs the V2 topic and a fill step, which writes the four raw amount words, the
 * sender and recipient, and the sold and bought amounts that swaps::swap_fields picked.
 * calculate_decimal_amounts reads token addresses and decimals that other steps set on the
 * records, and leaves any side with missing inputs unset.
 */
#include "uniswap_v2.hpp"

#include "chain/abi.hpp"
#include "chain/address.hpp"
#include "chain/decimal.hpp"
#include "chain/keccak.hpp"
#include "chain/topics.hpp"
#include "chain/u256.hpp"
#include "log_fields.hpp"

namespace quorvane::protocols::uniswap_v2 {

const chain::Hash32& event_signature_hash() { return chain::uniswap_v2_swap_topic(); }

std::vector<SwapEvent> extract_swaps(const std::vector<chain::Log>& logs) {
  return decode_swap_logs(logs, event_signature_hash(), kProtocol, [](const chain::Log& log, const swaps::SwapRow& row,
                                                                     SwapEvent& event) {
    // The data words are, in order, amount0In, amount1In, amount0Out and amount1Out. This runs
    // only for logs that swap_fields accepted, so four words and three topics are present.
    const std::uint8_t* d = log.data.data();
    const chain::WordView a0_in(d, 32), a1_in(d + 32, 32), a0_out(d + 64, 32), a1_out(d + 96, 32);
    // Topics 1 and 2 carry the indexed sender and recipient as 32-byte words, turned into
    // checksummed address text.
    const std::string sender = topic_address(log.topics[1]);
    const std::string to = topic_address(log.topics[2]);
    const auto amount0_in = chain::unsigned_word_text(a0_in);
    const auto amount1_in = chain::unsigned_word_text(a1_in);
    const auto amount0_out = chain::unsigned_word_text(a0_out);
    const auto amount1_out = chain::unsigned_word_text(a1_out);
    const bool token0_sold = row.token0_sold;
    const auto sold_text = chain::unsigned_word_text(row.sold);
    const auto bought_text = chain::unsigned_word_text(row.bought);
    // These views point into sold_text and bought_text, which live until the lambda returns, past
    // every use below.
    const std::string_view amount_in = sold_text.view();
    const std::string_view amount_out = bought_text.view();

    auto& f = event.decoded_fields;
    f.emplace("amount0In", amount0_in.view());
    f.emplace("amount1In", amount1_in.view());
    f.emplace("amount0Out", amount0_out.view());
    f.emplace("amount1Out", amount1_out.view());
    f.emplace("sender", sender);
    f.emplace("to", to);
    event.taker = sender;
    event.recipient = to;
    f.emplace("token_bought_amount_raw", amount_out);
    f.emplace("token_sold_amount_raw", amount_in);
    // This stores the bool itself in the decoded map, recording which side of the pair was sold.
    f.emplace("v2_token0_sold", token0_sold);
    event.token_bought_amount_raw = std::string(amount_out);
    event.token_sold_amount_raw = std::string(amount_in);
  });
}

namespace {

// One side of a record: raw amount, token, and the decimals that belong to it.
std::optional<double> side_amount(const SwapEvent& e, const std::optional<std::string>& raw,
                                  const std::optional<std::string>& token) {
  if (!raw || !token) return std::nullopt;
  // A token equal to token0 takes token0's decimals. Any other token, including the case where
  // token0 is unknown, takes token1's.
  const auto decimals = (e.token0_address && *e.token0_address == *token) ? e.token0_decimals : e.token1_decimals;
  if (!decimals) return std::nullopt;
  // Raw text that is not an unsigned 256-bit decimal leaves the amount unset instead of being
  // scaled.
  if (!chain::parse_u256_decimal(*raw)) return std::nullopt;
  return chain::scaled_decimal(*raw, *decimals);
}

}  // namespace

void calculate_decimal_amounts(std::vector<SwapEvent>& events) {
  for (auto& e : events) {
    if (auto v = side_amount(e, e.token_bought_amount_raw, e.token_bought_address)) e.token_bought_amount = *v;
    if (auto v = side_amount(e, e.token_sold_amount_raw, e.token_sold_address)) e.token_sold_amount = *v;
  }
}

}  // namespace quorvane::protocols::uniswap_v2
