/*
 * Decodes Uniswap V3 Swap logs into records and later fills in which token was bought and which
 * was sold. extract_swaps gives decode_swap_logs the V3 topic and a fill step that reads five data
 * words: signed amount0 and amount1, price, liquidity and tick. enrich_trade_direction then reads
 * "amount0" and "amount1" back out of each record's decoded map. It therefore relies on the fill
 * step having stored them as decimal strings.
 */
#include "uniswap_v3.hpp"

#include <algorithm>

#include "chain/topics.hpp"
#include "chain/u256.hpp"
#include "log_fields.hpp"
#include "parse_address.hpp"

namespace quorvane::protocols::uniswap_v3 {

const chain::Hash32& event_signature_hash() { return chain::uniswap_v3_swap_topic(); }

namespace {

// The low `bytes` bytes of a word as unsigned text.
chain::WordText low_bytes_text(chain::WordView word, std::size_t bytes) {
  // The word starts zeroed and only its last `bytes` bytes are copied in, so any higher bytes read
  // as zero. `bytes` must be at most 32. Example: sqrtPriceX96 keeps its low 20 bytes and
  // liquidity its low 16.
  chain::Word masked{};
  std::copy(word.end() - static_cast<std::ptrdiff_t>(bytes), word.end(), masked.end() - static_cast<std::ptrdiff_t>(bytes));
  return chain::unsigned_word_text(masked);
}

// The low 24 bits as a two's-complement signed number.
std::int64_t tick_from_word(chain::WordView word) {
  // Example: low bytes FF FF FE give 0xFFFFFE. Bit 23 is set, so subtracting 0x1000000 yields -2,
  // while 00 00 05 stays 5.
  std::int32_t v = (word[29] << 16) | (word[30] << 8) | word[31];
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

}  // namespace

std::vector<SwapEvent> extract_swaps(const std::vector<chain::Log>& logs) {
  return decode_swap_logs(logs, event_signature_hash(), kProtocol, [](const chain::Log& log, const swaps::SwapRow& row,
                                                                     SwapEvent& event) {
    const std::uint8_t* d = log.data.data();
    // The five data words appear in this order; swap_fields accepting the log is what guarantees
    // they are present.
    const chain::WordView amount0(d, 32), amount1(d + 32, 32), sqrt_price(d + 64, 32), liquidity(d + 96, 32),
        tick(d + 128, 32);
    const std::string sender = topic_address(log.topics[1]);
    const std::string recipient = topic_address(log.topics[2]);
    const auto amount0_text = chain::signed_word_text(amount0);
    const auto amount1_text = chain::signed_word_text(amount1);
    // The row's bought amount is already negated (the pool's view turned round).
    std::string amount_in = chain::signed_word_text(row.sold).str();
    std::string amount_out = chain::signed_word_text(row.bought).str();
    auto& f = event.decoded_fields;
    f.emplace("sender", sender);
    f.emplace("recipient", recipient);
    f.emplace("amount0", amount0_text.view());
    f.emplace("amount1", amount1_text.view());
    // sqrtPriceX96 and liquidity are written as unsigned text of their low bytes, while tick is
    // written as a number rather than text.
    f.emplace("sqrtPriceX96", low_bytes_text(sqrt_price, 20).view());
    f.emplace("liquidity", low_bytes_text(liquidity, 16).view());
    f.emplace("tick", tick_from_word(tick));
    event.taker = sender;
    event.recipient = recipient;
    f.emplace("token_bought_amount_raw", amount_out);
    f.emplace("token_sold_amount_raw", amount_in);
    event.token_bought_amount_raw = std::move(amount_out);
    event.token_sold_amount_raw = std::move(amount_in);
  });
}

void enrich_trade_direction(std::vector<SwapEvent>& events,
                            const std::map<chain::Address, service::TokenMetadata>& token_infos) {
  for (auto& e : events) {
    // Records missing either token address, or with no decoded map, are left exactly as they were.
    if (!e.token0_address || !e.token1_address || e.decoded_fields.empty()) continue;
    const auto* a0 = e.decoded_fields.if_contains("amount0");
    const auto* a1 = e.decoded_fields.if_contains("amount1");
    // Only string values are parsed. A record whose amounts are absent or of another JSON type is
    // skipped.
    if (a0 == nullptr || a1 == nullptr || !a0->is_string() || !a1->is_string()) continue;
    const auto amount0 = chain::parse_i256_decimal(a0->get_string());
    const auto amount1 = chain::parse_i256_decimal(a1->get_string());
    if (!amount0 || !amount1) continue;
    // A negative amount0 means token0 left the pool, so token0 was bought. Example: amount0 "-5"
    // and amount1 "10" give bought token0 and sold token1. A zero amount0 counts as token1 bought.
    const bool token0_bought = *amount0 < 0;
    e.token_bought_address = token0_bought ? *e.token0_address : *e.token1_address;
    e.token_sold_address = token0_bought ? *e.token1_address : *e.token0_address;
    auto symbol_of = [&token_infos](const std::string& text) -> std::optional<std::string> {
      // The addresses are held as checksummed text, so they are parsed back to serve as map keys.
      // A failed parse, an unknown token or a token without a symbol yields nothing.
      const auto address = parse_address(text);
      if (!address.ok() || token_infos.empty()) return std::nullopt;
      const auto it = token_infos.find(*address);
      if (it == token_infos.end() || !it->second.symbol) return std::nullopt;
      return it->second.symbol;
    };
    // Symbols are only overwritten when one is found, so a symbol set earlier survives a miss.
    if (auto s = symbol_of(*e.token_bought_address)) e.token_bought_symbol = std::move(s);
    if (auto s = symbol_of(*e.token_sold_address)) e.token_sold_symbol = std::move(s);
  }
}

}  // namespace quorvane::protocols::uniswap_v3
