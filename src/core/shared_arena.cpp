#include "shared_arena.hpp"

namespace quorvane {

void* SharedArena::do_allocate(std::size_t bytes, std::size_t align) {
  while (busy_.test_and_set(std::memory_order_acquire)) {
  }
  void* p = nullptr;
  try {
    p = inner_.allocate(bytes, align);
  } catch (...) {
    busy_.clear(std::memory_order_release);
    throw;
  }
  busy_.clear(std::memory_order_release);
  return p;
}

boost::json::storage_ptr make_record_arena(std::size_t records) {
  // A decoded map takes about 700 bytes.
  return boost::json::make_shared_resource<SharedArena>(records * 768);
}

}  // namespace quorvane
