/*
 * Works out, for each record, which pool token was sold and which was bought, using the token
 * fields that token metadata enrichment writes. V2 records are decided here from amount0In. V3
 * records go to the uniswap_v3 protocol code as a one-record copy, with a metadata map built from
 * the record. Both paths end in finish, which runs the V2 decimal-amount calculation on a copy and
 * copies each direction field it set back onto the record. Records of other protocols only produce
 * a warning.
 */
#include "trade_direction.hpp"

#include <map>

#include "chain/u256.hpp"
#include "logging.hpp"
#include "parse_address.hpp"
#include "protocols/uniswap_v2.hpp"
#include "protocols/uniswap_v3.hpp"

namespace quorvane::enrichment {
namespace {

void v2_direction(SwapEvent& e) {
  // Worked out before the address check. A record missing either address gets nothing here but
  // still goes through finish.
  const bool token0_sold = v2_token0_sold(e);
  const auto token0 = e.get_enriched_string("token0_address");
  const auto token1 = e.get_enriched_string("token1_address");
  if (!token0 || !token1) return;
  // amount0In "500" makes token0 the sold side and token1 the bought side; amount0In "0", or an
  // absent one, treats token1 as sold.
  const std::string& sold = token0_sold ? *token0 : *token1;
  const std::string& bought = token0_sold ? *token1 : *token0;
  e.add_enriched_text("token_sold_address", sold);
  e.add_enriched_text("token_bought_address", bought);
  e.token_sold_address = sold;
  e.token_bought_address = bought;
  if (auto symbol = e.get_enriched_string(token0_sold ? "token0_symbol" : "token1_symbol")) {
    log::enrichment_trade_direction().info("V2 trade direction for tx {}: sold {} symbol: {}", e.tx_hash,
                                           token0_sold ? "token0" : "token1", *symbol);
    e.add_enriched_text("token_sold_symbol", *symbol);
    e.token_sold_symbol = *symbol;
  }
  if (auto symbol = e.get_enriched_string(token0_sold ? "token1_symbol" : "token0_symbol")) {
    e.add_enriched_text("token_bought_symbol", *symbol);
    e.token_bought_symbol = *symbol;
  }
}

SwapEvent v3_direction(const SwapEvent& e) {
  std::map<chain::Address, service::TokenMetadata> infos;
  const auto token0 = e.get_enriched_string("token0_address");
  const auto token1 = e.get_enriched_string("token1_address");
  if (token0 && token1) {
    // Each address is paired with its index so the loop reads the matching token0_ or token1_
    // keys.
    const std::pair<const std::string*, int> sides[] = {{&*token0, 0}, {&*token1, 1}};
    for (const auto& [text, index] : sides) {
      const auto address = parse_address(*text);
      if (!address.ok()) continue;
      const auto symbol = e.get_enriched_string(index == 0 ? "token0_symbol" : "token1_symbol");
      const auto decimals = e.get_enriched_u8(index == 0 ? "token0_decimals" : "token1_decimals");
      // A token enters infos only when its address parses and both its symbol and decimals are
      // present; otherwise the V3 code gets no metadata for it.
      if (symbol && decimals) infos[*address] = service::TokenMetadata{std::nullopt, symbol, *address, decimals};
    }
  }
  // The V3 code works on a copy; the record itself changes only in finish.
  std::vector<SwapEvent> one{e};
  protocols::uniswap_v3::enrich_trade_direction(one, infos);
  return std::move(one.front());
}

// Decimal amounts on a copy, then every direction field back onto the record, both
// as the fixed field and as its enriched key.
void finish(SwapEvent& record, SwapEvent copy) {
  // calculate_decimal_amounts takes a vector, so the copy is moved into one of a single element.
  std::vector<SwapEvent> one{std::move(copy)};
  protocols::uniswap_v2::calculate_decimal_amounts(one);
  const SwapEvent& c = one.front();
  const std::pair<const char*, std::optional<std::string> SwapEvent::*> texts[] = {
      {"token_bought_address", &SwapEvent::token_bought_address},
      {"token_sold_address", &SwapEvent::token_sold_address},
      {"token_bought_symbol", &SwapEvent::token_bought_symbol},
      {"token_sold_symbol", &SwapEvent::token_sold_symbol},
      {"token_bought_amount_raw", &SwapEvent::token_bought_amount_raw},
      {"token_sold_amount_raw", &SwapEvent::token_sold_amount_raw},
  };
  for (const auto& [key, field] : texts) {
    // Only fields the copy has set are carried over; an absent field leaves the record's own value
    // and enriched key as they were.
    if (!(c.*field)) continue;
    record.add_enriched_text(key, *(c.*field));
    record.*field = c.*field;
  }
  const std::pair<const char*, std::optional<double> SwapEvent::*> numbers[] = {
      {"token_bought_amount", &SwapEvent::token_bought_amount},
      {"token_sold_amount", &SwapEvent::token_sold_amount},
  };
  for (const auto& [key, field] : numbers) {
    if (!(c.*field)) continue;
    record.add_enriched_field(key, json_float(*(c.*field)));
    record.*field = c.*field;
  }
}

}  // namespace

bool v2_token0_sold(const SwapEvent& event) {
  const auto* value = event.decoded_fields.if_contains("amount0In");
  if (value == nullptr || !value->is_string()) return false;
  std::string_view text = value->get_string();
  // One leading '+' is dropped, so "+0" and "0" both give false, and "+" alone is empty and gives
  // false.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  // The whole uint256 of the log: a fake pool's amount0In past 2^128 is still
  // what went in.
  const auto amount = chain::parse_u256_decimal(text);
  // Text that does not parse as a base-10 uint256 gives false, so token1 is treated as sold.
  return amount && *amount > 0;
}

void TradeDirectionEnricher::enrich_records(std::vector<SwapEvent>& events) {
  for (auto& e : events) {
    if (e.dex_protocol == protocols::uniswap_v2::kProtocol) {
      v2_direction(e);
      // v2_direction writes onto e itself, so finish receives a copy of the already updated record
      // and adds decimal amounts to it.
      finish(e, e);
    } else if (e.dex_protocol == protocols::uniswap_v3::kProtocol) {
      finish(e, v3_direction(e));
    } else {
      log::enrichment_trade_direction().warn("Unknown protocol for trade direction: {}", e.dex_protocol);
    }
  }
}

asio::awaitable<Result<Unit>> TradeDirectionEnricher::enrich(std::vector<SwapEvent>& events,
                                                             const service::QuorvaneService&) const {
  // The service is not used; nothing here waits.
  enrich_records(events);
  co_return Unit{};
}

}  // namespace quorvane::enrichment
