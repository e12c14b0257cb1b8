#pragma once
// How a swap gets its USD value, the one rule every path applies: a stablecoin
// side is taken at face value (the sold side first); otherwise a wrapped native
// side is multiplied by the native/USD price at the swap's block.
#include <optional>
#include <string_view>

#include "chain/bytes.hpp"
#include "facts/network.hpp"

namespace quorvane::swaps {

// A symbol that names a dollar: the exact list, or any symbol containing "usd"
// (which covers "usdc" and "usdt"), after ASCII lower-casing.
bool is_stable_symbol(std::string_view symbol);

// Which tests a token passes, worked out once per token where that pays.
struct UsdToken {
  bool stable_address = false;
  bool stable_symbol = false;
  bool native = false;
};

// Whether a symbol alone makes a stablecoin is the network's to say
// (`stable_symbols`): the client's streams keep that rule, the bulk surface does
// not, as anyone can name a token "USDC".
UsdToken usd_token(const facts::NetworkAddresses& network, const std::optional<chain::Address>& address,
                   const std::optional<std::string_view>& symbol);

struct UsdSide {
  UsdToken token;
  std::optional<double> amount;  // the side's decimal amount
};

inline constexpr const char* kStablePassthrough = "stable_passthrough";
inline constexpr const char* kStableSymbolPassthrough = "stable_symbol_passthrough";
inline constexpr const char* kWethChainlink = "weth_chainlink";

struct StableValue {
  double value = 0;
  const char* method = nullptr;
};

// The face value of the first stable side that has an amount.
std::optional<StableValue> stable_value(const UsdSide& sold, const UsdSide& bought);

// Whether a native price would value the swap: a side is the wrapped native token.
inline bool involves_native(const UsdSide& sold, const UsdSide& bought) { return sold.token.native || bought.token.native; }

// The native amount a price multiplies: the sold side's when it is native and
// has an amount, else the bought side's under the same conditions.
std::optional<double> native_amount(const UsdSide& sold, const UsdSide& bought);

}  // namespace quorvane::swaps
