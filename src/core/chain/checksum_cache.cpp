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

const std::string& cached_checksum(const Address& address) {
  using Map = std::unordered_map<Address, std::string, AddressHash>;
  // Two generations: a full map becomes the previous one instead of being
  // cleared, so texts handed out just before (a decoder holds a log's sender
  // while it checksums the recipient) are not freed under their holders.
  thread_local Map current;
  thread_local Map previous;
  if (auto it = current.find(address); it != current.end()) return it->second;
  if (current.size() >= kMaxEntries) {
    previous = std::move(current);  // nodes move with the map: references stay good
    current = Map();
  }
  if (auto it = previous.find(address); it != previous.end()) return current.emplace(address, it->second).first->second;
  return current.emplace(address, to_checksum(address)).first->second;
}

}  // namespace quorvane::chain
