/*
 * Computes Ethereum's Keccak-256 through Crypto++'s Keccak_256; the text overload hashes the
 * string's bytes exactly as given, with no terminator added.
 */
#include "keccak.hpp"

#include <crypto++/keccak.h>

namespace quorvane::chain {

Hash32 keccak256(ByteView data) {
  CryptoPP::Keccak_256 hash;
  Hash32 digest{};
  hash.CalculateDigest(digest.data(), data.data(), data.size());
  return digest;
}

Hash32 keccak256(std::string_view text) {
  return keccak256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quorvane::chain
