#pragma once
// The column builders every batch is written with, whichever rows it comes
// from: numbers set by row, texts sized exactly in a first pass and then written
// in place, so no text is copied twice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chain/bytes.hpp"
#include "columns/arrow_batch.hpp"
#include "columns/column_memory.hpp"

namespace quorvane::columns {

// Cells are short (checksummed addresses, symbols, amounts): copies of fixed
// sizes, overlapping where needed, beat a call or a string instruction.
[[gnu::always_inline]] inline void copy_text(char* out, std::string_view text) {
  const char* in = text.data();
  const std::size_t n = text.size();
  if (n == 42) {
    std::memcpy(out, in, 42);
  } else if (n >= 16) {
    std::size_t at = 0;
    for (; at + 16 <= n; at += 16) std::memcpy(out + at, in + at, 16);
    if (at != n) std::memcpy(out + n - 16, in + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

// 32 bytes as 64 lower-case hex digits.
inline void hex_digits(const std::uint8_t* in, char* out) {
#if defined(__SSE2__)
  const __m128i low_nibbles = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9);
  const __m128i digit_base = _mm_set1_epi8('0'), letter_gap = _mm_set1_epi8('a' - '0' - 10);
  auto ascii = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, digit_base), letters);
  };
  for (int half = 0; half < 2; ++half) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * half));
    const __m128i hi = ascii(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles));
    const __m128i lo = ascii(_mm_and_si128(bytes, low_nibbles));
    // Each byte's high digit first.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16), _mm_unpackhi_epi8(hi, lo));
  }
#else
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    *out++ = kDigits[in[i] >> 4];
    *out++ = kDigits[in[i] & 0x0f];
  }
#endif
}


// A fixed-width column written in place: validity | values, 64-byte aligned and
// padded, one allocation sized for every input row (the router filter may keep fewer).
template <typename T>
class NumberColumn {
 public:
  NumberColumn(ArrowColumnType type, std::size_t rows) : type_(type) {
    bitmap_size_ = block_size((rows + 7) / 8);
    const std::size_t values_size = block_size(rows * sizeof(T));
    memory_ = allocate(bitmap_size_ + values_size);
    std::memset(memory_.get(), 0, bitmap_size_);
    values_ = reinterpret_cast<T*>(memory_.get() + bitmap_size_);
    std::memset(static_cast<void*>(values_ + rows), 0, values_size - rows * sizeof(T));
  }
  void set(std::size_t i, std::optional<T> v) {
    if (v) {
      values_[i] = *v;
      set_valid(memory_.get(), i);
    } else {
      values_[i] = T{};
      ++nulls_;
    }
  }
  ArrowColumn finish(std::size_t kept) {
    const std::byte* bitmap = nulls_ == 0 ? nullptr : memory_.get();
    const void* values = values_;
    return ArrowColumn(type_, static_cast<std::int64_t>(kept), static_cast<std::int64_t>(nulls_), std::move(memory_),
                       {bitmap, values, nullptr});
  }

 private:
  ArrowColumnType type_;
  std::size_t bitmap_size_ = 0;
  detail::AlignedBytes memory_;
  T* values_ = nullptr;
  std::size_t nulls_ = 0;
};

// A text column written in place: validity | offsets | data, sized exactly
// from the first pass, so no text is copied twice.
class TextColumn {
 public:
  void allocate_for(std::size_t rows, std::size_t bytes, std::size_t nulls) {
    rows_ = rows;
    bitmap_size_ = nulls == 0 ? 0 : block_size((rows + 7) / 8);
    const std::size_t offsets_size = block_size((rows + 1) * sizeof(std::int32_t));
    const std::size_t data_size = block_size(bytes);
    memory_ = allocate(bitmap_size_ + offsets_size + data_size);
    std::byte* base = memory_.get();
    std::memset(base, 0, bitmap_size_);
    offsets_ = reinterpret_cast<std::int32_t*>(base + bitmap_size_);
    std::memset(static_cast<void*>(offsets_ + rows + 1), 0, offsets_size - (rows + 1) * sizeof(std::int32_t));
    data_ = reinterpret_cast<char*>(base + bitmap_size_ + offsets_size);
    std::memset(data_ + bytes, 0, data_size - bytes);
    offsets_[0] = 0;
  }
  void add(std::optional<std::string_view> v) {
    if (v) {
      copy_text(data_ + at_, *v);
      at_ += v->size();
      if (bitmap_size_ != 0) set_valid(memory_.get(), row_);
    }
    offsets_[++row_] = static_cast<std::int32_t>(at_);
  }
  // "0x" and 64 lower-case digits.
  void add_hash(const chain::Hash32& hash) {
    char* p = data_ + at_;
    p[0] = '0';
    p[1] = 'x';
    hex_digits(hash.data(), p + 2);
    at_ += 66;
    if (bitmap_size_ != 0) set_valid(memory_.get(), row_);
    offsets_[++row_] = static_cast<std::int32_t>(at_);
  }
  ArrowColumn finish(std::size_t nulls) {
    const std::byte* bitmap = bitmap_size_ == 0 ? nullptr : memory_.get();
    const void* offsets = offsets_;
    const void* data = data_;
    return ArrowColumn(ArrowColumnType::Utf8, static_cast<std::int64_t>(rows_), static_cast<std::int64_t>(nulls),
                       std::move(memory_), {bitmap, offsets, data});
  }

 private:
  detail::AlignedBytes memory_;
  std::size_t rows_ = 0, row_ = 0, at_ = 0, bitmap_size_ = 0;
  std::int32_t* offsets_ = nullptr;
  char* data_ = nullptr;
};

}  // namespace quorvane::columns
