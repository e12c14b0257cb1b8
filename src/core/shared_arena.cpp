#include "shared_arena.hpp"

#include <algorithm>
#include <memory>

namespace quorvane {

namespace {

struct SpinLock {
  std::atomic_flag& flag;
  explicit SpinLock(std::atomic_flag& f) : flag(f) {
    while (flag.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinLock() { flag.clear(std::memory_order_release); }
};

}  // namespace

void* SharedArena::do_allocate(std::size_t bytes, std::size_t align) {
  if (!published_.load(std::memory_order_acquire)) return allocate_locked(bytes, align);
  SpinLock lock(busy_);
  return allocate_locked(bytes, align);
}

void* SharedArena::allocate_locked(std::size_t bytes, std::size_t align) {
  void* p = next_;
  if (next_ == nullptr || std::align(align, bytes, p, left_) == nullptr) {
    // A value larger than a block (a long text copied in later) gets a block of its own size.
    const std::size_t size = std::max(block_bytes_, bytes + align);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    p = blocks_.back().get();
    left_ = size;
    std::align(align, bytes, p, left_);
  }
  next_ = static_cast<std::byte*>(p) + bytes;
  left_ -= bytes;
  return p;
}

RecordArena make_record_arena(std::size_t records) {
  RecordArena made;
  // A decoded map takes about 700 bytes.
  made.storage = boost::json::make_shared_resource<SharedArena>(records * 768, &made.arena);
  return made;
}

}  // namespace quorvane
