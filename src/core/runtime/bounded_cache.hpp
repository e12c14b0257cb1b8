/*
 * Keeps entries in a list from most to least recently used, with a map from key to list node;
 * splicing a node to the front keeps the map's iterator valid, so both stay in step.
 */
#pragma once
// A thread-safe map with a fixed number of entries; the least recently used entry
// makes room for a new one. Capacity 0 stores nothing.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>

namespace quorvane::runtime {

template <typename K, typename V>
class BoundedCache {
 public:
  explicit BoundedCache(std::uint64_t capacity) : capacity_(capacity) {}

  std::optional<V> get(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void insert(const K& key, V value) {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return;
    auto it = index_.find(key);
    if (it != index_.end()) {
      // An existing key is overwritten and refreshed in place, so nothing is evicted.
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    // Evicts the back entry, the least recently used: with capacity 2, inserting a and b, reading
    // a, then inserting c drops b.
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
  }

 private:
  mutable std::mutex mutex_;
  const std::uint64_t capacity_;
  std::list<std::pair<K, V>> order_;
  std::map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace quorvane::runtime
