#include "hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVANE_HEX_AVX2 1
#endif

namespace quorvane::chain {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Table-driven: logs carry hundreds of hex digits each.
struct HexTable {
  std::int8_t value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<std::int8_t>(10 + i);
      value['A' + i] = static_cast<std::int8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

int nibble(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

std::string_view strip_prefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return text;
}

bool decode_scalar(const unsigned char* in, std::size_t n, std::uint8_t* out) {
  int bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = kHex.value[in[2 * i]];
    const int lo = kHex.value[in[2 * i + 1]];
    bad |= hi | lo;  // any -1 sets the sign bit
    out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
  }
  return bad >= 0;
}

#if defined(QUORVANE_HEX_AVX2)
// Thirty-two digits at a time where the processor has AVX2 (checked once): the
// same steps as the SSE2 loop below, on twice the width. Advances `in`, `out`
// and `n` past what it decoded; false on a bad digit.
__attribute__((target("avx2"))) bool decode_avx2(const unsigned char*& in_ref, std::uint8_t*& out_ref, std::size_t& n_ref) {
  // Worked on in registers: stores through `out` could otherwise alias the three.
  const unsigned char* in = in_ref;
  std::uint8_t* out = out_ref;
  std::size_t n = n_ref;
  const __m256i zero_char = _mm256_set1_epi8('0' - 1), nine_char = _mm256_set1_epi8('9' + 1);
  const __m256i a_char = _mm256_set1_epi8('a' - 1), f_char = _mm256_set1_epi8('f' + 1);
  const __m256i case_bit = _mm256_set1_epi8(0x20), digit_base = _mm256_set1_epi8('0');
  const __m256i letter_base = _mm256_set1_epi8('a' - 10), low_byte = _mm256_set1_epi16(0x00ff);
  while (n >= 16) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i lower = _mm256_or_si256(chars, case_bit);
    const __m256i is_digit = _mm256_and_si256(_mm256_cmpgt_epi8(chars, zero_char), _mm256_cmpgt_epi8(nine_char, chars));
    const __m256i is_letter = _mm256_and_si256(_mm256_cmpgt_epi8(lower, a_char), _mm256_cmpgt_epi8(f_char, lower));
    if (_mm256_movemask_epi8(_mm256_or_si256(is_digit, is_letter)) != -1) return false;
    const __m256i nibbles = _mm256_or_si256(_mm256_and_si256(is_digit, _mm256_sub_epi8(chars, digit_base)),
                                            _mm256_and_si256(is_letter, _mm256_sub_epi8(lower, letter_base)));
    const __m256i bytes =
        _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(nibbles, low_byte), 4), _mm256_srli_epi16(nibbles, 8));
    // Packing works within each 128-bit half: bring the two halves' eight bytes together.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(bytes, bytes), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    in += 32;
    out += 16;
    n -= 16;
  }
  in_ref = in;
  out_ref = out;
  n_ref = n;
  return true;
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Decodes exactly `digits.size() / 2` bytes into `out`; false on a bad digit.
// Sixteen digits at a time where SSE2 is there: a log carries some 600 of them.
bool decode_into(std::string_view digits, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(digits.data());
  std::size_t n = digits.size() / 2;
#if defined(QUORVANE_HEX_AVX2)
  if (n >= 16 && kHasAvx2 && !decode_avx2(in, out, n)) return false;
#endif
#if defined(__SSE2__)
  const __m128i zero_char = _mm_set1_epi8('0' - 1), nine_char = _mm_set1_epi8('9' + 1);
  const __m128i a_char = _mm_set1_epi8('a' - 1), f_char = _mm_set1_epi8('f' + 1);
  const __m128i case_bit = _mm_set1_epi8(0x20), digit_base = _mm_set1_epi8('0');
  const __m128i letter_base = _mm_set1_epi8('a' - 10), low_byte = _mm_set1_epi16(0x00ff);
  while (n >= 8) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i lower = _mm_or_si128(chars, case_bit);
    // Signed compares: bytes of 0x80 and above are negative and match neither range.
    const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(chars, zero_char), _mm_cmplt_epi8(chars, nine_char));
    const __m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(lower, a_char), _mm_cmplt_epi8(lower, f_char));
    if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xffff) return false;
    const __m128i nibbles = _mm_or_si128(_mm_and_si128(is_digit, _mm_sub_epi8(chars, digit_base)),
                                         _mm_and_si128(is_letter, _mm_sub_epi8(lower, letter_base)));
    // Each 16-bit lane holds the high digit in its low byte and the low digit above it.
    const __m128i bytes = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, low_byte), 4), _mm_srli_epi16(nibbles, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
    in += 16;
    out += 8;
    n -= 8;
  }
#endif
  return decode_scalar(in, n, out);
}

}  // namespace

std::string to_hex(ByteView bytes, bool prefix) {
  std::string text;
  text.resize((prefix ? 2 : 0) + bytes.size() * 2);
  std::size_t pos = 0;
  if (prefix) {
    text[pos++] = '0';
    text[pos++] = 'x';
  }
  for (const auto b : bytes) {
    text[pos++] = kDigits[b >> 4];
    text[pos++] = kDigits[b & 0x0f];
  }
  return text;
}

std::optional<Bytes> from_hex(std::string_view text) {
  const auto digits = strip_prefix(text);
  if (digits.size() % 2 != 0) return std::nullopt;
  Bytes out(digits.size() / 2);
  if (!decode_into(digits, out.data())) return std::nullopt;
  return out;
}

bool from_hex_exact(std::string_view text, std::span<std::uint8_t> out) {
  const auto digits = strip_prefix(text);
  if (digits.size() != out.size() * 2) return false;
  return decode_into(digits, out.data());
}

bool decode_hex_digits(std::string_view digits, std::uint8_t* out) {
  return digits.size() % 2 == 0 && decode_into(digits, out);
}

std::optional<std::uint64_t> parse_quantity(std::string_view text) {
  const auto digits = strip_prefix(text);
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int n = nibble(c);
    if (n < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(n);
  }
  return value;
}

std::string to_quantity(std::uint64_t value) {
  if (value == 0) return "0x0";
  char buf[18];
  int pos = 18;
  while (value != 0) {
    buf[--pos] = kDigits[value & 0x0f];
    value >>= 4;
  }
  buf[--pos] = 'x';
  buf[--pos] = '0';
  return std::string(buf + pos, buf + 18);
}

}  // namespace quorvane::chain
