#pragma once
// How every column of a batch is laid out in memory, whichever rows it is built
// from: one allocation per column, 64-byte aligned and padded (Arrow's
// recommendation, so consumers may use SIMD on the buffers), validity bits set
// one row at a time.
#include <cstddef>
#include <new>

#include "columns/arrow_batch.hpp"

namespace quorvane::columns {

inline constexpr std::size_t kAlignment = 64;

constexpr std::size_t padded(std::size_t bytes) { return (bytes + kAlignment - 1) & ~(kAlignment - 1); }
// Value, offset and string buffers get at least one block, so their pointers are
// never null, not even in a zero-row batch.
constexpr std::size_t block_size(std::size_t bytes) { return bytes == 0 ? kAlignment : padded(bytes); }

// Uninitialised: the builder writes every byte a reader can reach.
inline detail::AlignedBytes allocate(std::size_t bytes) {
  return detail::AlignedBytes(static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kAlignment})));
}

inline void set_valid(std::byte* validity, std::size_t row) {
  validity[row >> 3] |= static_cast<std::byte>(1u << (row & 7));
}

}  // namespace quorvane::columns
