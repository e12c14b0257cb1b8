#include "checksum_cache.hpp"

#include <cstring>
#include <unordered_map>

#include "address.hpp"

namespace quorvane::chain {
namespace {

struct AddressHash {
  std::size_t operator()(const Address& a) const noexcept {
    std::size_t h;
    std::memcpy(&h, a.data() + 12, sizeof h);  // addresses are already well mixed
    return h;
  }
};

constexpr std::size_t kMaxEntries = 8192;

}  // namespace

std::string cached_checksum(const Address& address) {
  thread_local std::unordered_map<Address, std::string, AddressHash> cache;
  auto it = cache.find(address);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kMaxEntries) cache.clear();
  return cache.emplace(address, to_checksum(address)).first->second;
}

}  // namespace quorvane::chain
