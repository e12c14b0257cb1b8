#pragma once
// The swap record carried from decoding to output: fixed typed fields plus two
// JSON maps, the decoder's protocol-specific values and everything enrichers add.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The decoder's map. Decoders build it on an arena shared by the records of one
// range (see shared_arena.hpp); a copy lives on the default heap so it does not
// keep that arena alive, and a move takes the arena along instead of copying.
class DecodedFields : public boost::json::object {
 public:
  using boost::json::object::object;
  DecodedFields() = default;
  DecodedFields(const DecodedFields& other) : boost::json::object(other, boost::json::storage_ptr()) {}
  DecodedFields(DecodedFields&&) noexcept = default;
  DecodedFields& operator=(const DecodedFields& other) {
    if (this != &other) *this = DecodedFields(other);
    return *this;
  }
  DecodedFields& operator=(DecodedFields&& other) noexcept {
    // boost::json::object's own move assignment copies when the storages differ.
    if (this != &other) {
      this->~DecodedFields();
      ::new (static_cast<void*>(this)) DecodedFields(std::move(other));
    }
    return *this;
  }
  ~DecodedFields() = default;
};

struct SwapEvent {
  std::uint64_t block_number = 0;
  std::string tx_hash;
  std::uint64_t log_index = 0;
  std::string dex_protocol;
  std::string pool_address;
  DecodedFields decoded_fields;
  boost::json::object enriched_fields;
  std::optional<std::int64_t> block_timestamp;
  std::optional<std::string> taker;
  std::optional<std::string> recipient;
  std::optional<std::string> token0_address;
  std::optional<std::string> token1_address;
  std::optional<std::string> token0_symbol;
  std::optional<std::string> token1_symbol;
  std::optional<std::uint8_t> token0_decimals;
  std::optional<std::uint8_t> token1_decimals;
  std::optional<std::string> token_bought_address;
  std::optional<std::string> token_sold_address;
  std::optional<std::string> token_bought_symbol;
  std::optional<std::string> token_sold_symbol;
  std::optional<std::string> token_bought_amount_raw;
  std::optional<std::string> token_sold_amount_raw;
  std::optional<double> token_bought_amount;
  std::optional<double> token_sold_amount;
  std::optional<std::string> tx_from;
  std::optional<std::string> tx_to;
  std::optional<std::uint64_t> gas_used;
  std::optional<double> price_weth_per_token;
  std::optional<double> value_usd;
  std::optional<std::string> value_usd_method;

  static SwapEvent make(std::uint64_t block_number, std::string tx_hash, std::uint64_t log_index,
                        std::string dex_protocol, std::string pool_address);

  // Stores (or replaces) a value in enriched_fields; a non-finite float becomes null.
  void add_enriched_field(std::string_view name, boost::json::value value);
  void add_enriched_text(std::string_view name, std::string_view text) {
    add_enriched_field(name, boost::json::value(boost::json::string(text)));
  }
  // The stored text, if the value under `name` is a JSON string.
  std::optional<std::string> get_enriched_string(std::string_view name) const;
  // The low 8 bits of a stored non-negative integer (300 reads as 44).
  std::optional<std::uint8_t> get_enriched_u8(std::string_view name) const;
};

// A JSON number for a float; NaN and infinities become null as a JSON document would.
boost::json::value json_float(double value);

}  // namespace quorvane
