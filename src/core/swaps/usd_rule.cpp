/*
 * Classifies a swap's tokens for USD valuation, then picks a stable side's face value or the
 * wrapped native amount that a price will multiply.
 */
#include "swaps/usd_rule.hpp"

#include "chain/address.hpp"

namespace quorvane::swaps {

bool is_stable_symbol(std::string_view symbol) {
  static constexpr std::string_view kExact[] = {"dai", "usdc", "usdt", "busd", "tusd", "usdd", "usdce", "fdusd", "usdc.e", "usdt.e"};
  const std::string lower = chain::ascii_lower(symbol);
  for (auto s : kExact) {
    if (lower == s) return true;
  }
  // The exact list matters only for symbols without "usd" in them, such as dai; a symbol like
  // "xUSD" passes by the substring test.
  return lower.find("usd") != std::string::npos;
}

UsdToken usd_token(const facts::NetworkAddresses& network, const std::optional<chain::Address>& address,
                   const std::optional<std::string_view>& symbol) {
  UsdToken t;
  if (address) {
    t.stable_address = network.is_stable(*address);
    t.native = network.is_native(*address);
  }
  // The symbol test counts only where the network enables it; the address tests need an address.
  t.stable_symbol = network.stable_symbols && symbol && is_stable_symbol(*symbol);
  return t;
}

std::optional<StableValue> stable_value(const UsdSide& sold, const UsdSide& bought) {
  for (const UsdSide* side : {&sold, &bought}) {
    if ((side->token.stable_address || side->token.stable_symbol) && side->amount) {
      // The sold side is tried first. A side that passes both tests is labelled by its address:
      // 100 USDC sold for WETH gives 100 with stable_passthrough.
      return StableValue{*side->amount, side->token.stable_address ? kStablePassthrough : kStableSymbolPassthrough};
    }
  }
  return std::nullopt;
}

std::optional<double> native_amount(const UsdSide& sold, const UsdSide& bought) {
  if (sold.token.native && sold.amount) return sold.amount;
  if (bought.token.native && bought.amount) return bought.amount;
  return std::nullopt;
}

}  // namespace quorvane::swaps
