/*
 * Builds swap records and stores and reads their enrichment values, turning NaN and infinities
 * into JSON null before they are kept.
 */
#include "swap_event.hpp"

#include <cmath>

namespace quorvane {

// Sets only the identifying fields; every optional column and both maps start empty.
SwapEvent SwapEvent::make(std::uint64_t block_number, std::string tx_hash, std::uint64_t log_index,
                          std::string dex_protocol, std::string pool_address) {
  SwapEvent event;
  event.block_number = block_number;
  event.tx_hash = std::move(tx_hash);
  event.log_index = log_index;
  event.dex_protocol = std::move(dex_protocol);
  event.pool_address = std::move(pool_address);
  return event;
}

boost::json::value json_float(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

void SwapEvent::add_enriched_field(std::string_view name, boost::json::value value) {
  if (value.is_double() && !std::isfinite(value.get_double())) value = nullptr;
  // operator[] inserts the key or overwrites an earlier value stored under the same name.
  enriched_fields[name] = std::move(value);
}

std::optional<std::string> SwapEvent::get_enriched_string(std::string_view name) const {
  const auto* v = enriched_fields.if_contains(name);
  // A missing key and a value of another JSON type both read as absent.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::uint8_t> SwapEvent::get_enriched_u8(std::string_view name) const {
  const auto* v = enriched_fields.if_contains(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return static_cast<std::uint8_t>(v->get_uint64() & 0xff);
  // A negative integer, a double or any other kind of value reads as absent.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint8_t>(v->get_int64() & 0xff);
  return std::nullopt;
}

}  // namespace quorvane
