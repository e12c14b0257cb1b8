#pragma once
// A bump-allocating JSON memory resource shared by many records: decoding a log
// range builds a small map per record, and giving each of its keys and texts a
// heap block of its own costs more than the decoding. The arena lives until the
// last value using it is gone.
#include <atomic>
#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace quorvane {

class SharedArena final : public boost::json::memory_resource {
 public:
  // `self` receives the arena's address: the storage pointer made around it
  // points at a wrapper, not at the arena.
  SharedArena(std::size_t block_bytes, SharedArena** self) : block_bytes_(block_bytes) { *self = this; }

  // Records move between threads and a copy of a value allocates from its
  // source's storage, so once the records are handed out allocation takes a
  // spin lock. Until then their builder is the only user and needs none; it
  // calls this before letting the records go.
  void publish() { published_.store(true, std::memory_order_release); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  void* allocate_locked(std::size_t bytes, std::size_t align);

  std::size_t block_bytes_;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::atomic_flag busy_;
  std::atomic<bool> published_{false};
};

struct RecordArena {
  boost::json::storage_ptr storage;  // reference-counted
  SharedArena* arena = nullptr;      // the same arena, for publish()
};

// An arena for roughly `records` decoded records.
RecordArena make_record_arena(std::size_t records);

}  // namespace quorvane
