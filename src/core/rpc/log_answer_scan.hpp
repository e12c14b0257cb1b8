#pragma once
// The fast readers of eth_getLogs answers read the text in one pass, straight
// into what they keep. An answer is a small fixed shape (an envelope, a list of
// flat objects of hex strings), and reading that shape directly costs about a
// third of what a general JSON parser's index-then-walk does.
//
// The scanner takes only plain JSON: strings of printable ASCII without
// escapes, integers without fraction or exponent, nesting to the general
// reading's depth limit. Anything else (an escape, a non-ASCII byte, a decimal
// fraction, an odd shape, a bad field) is declined and the answer goes the
// general way, which reads it whole or refuses it in words. So what the scanner
// takes, the general reading takes too, and reads alike.
#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chain/bytes.hpp"
#include "chain/hex.hpp"
#include "rpc/json_depth.hpp"

namespace quorvane::rpc::scan {

// Printable ASCII without a backslash or a quote: JSON string text that reads
// as it stands. Sixteen characters a step where SSE2 is there.
inline bool plain(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 16) {
    const auto bad = [](const char* q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // Signed compares: bytes of 0x80 and above are negative, so not printable.
      const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7f)));
      const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      return _mm_movemask_epi8(_mm_andnot_si128(special, printable)) != 0xffff;
    };
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      if (bad(p + i)) return false;
    }
    // The last sixteen, overlapping what was checked.
    return !bad(p + n - 16);
  }
#endif
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const auto u = static_cast<unsigned char>(p[i]);
    ok &= u >= 0x20 && u < 0x7f && u != '\\' && u != '"';
  }
  return ok;
}

// The first quote from `p` on, or nullptr when there is none before `end`.
// Member names and quantities are short: their first sixteen bytes are looked
// through eight at a time here, and only longer text goes to memchr.
inline const char* find_quote(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    for (int step = 0; step < 2 && end - p >= 8; ++step, p += 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      // Bytes equal to '"' become zero; the lowest zero byte is the first quote.
      const std::uint64_t y = x ^ 0x2222222222222222ull;
      const std::uint64_t zero = (y - 0x0101010101010101ull) & ~y & 0x8080808080808080ull;
      if (zero != 0) return p + (std::countr_zero(zero) >> 3);
    }
  }
  return static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
}

// Whether `key` is `name`: a compare of a length known here, which compilers
// do in a load or two instead of a call.
template <std::size_t N>
bool is_name(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// A reading position in an answer. Each step moves past what it read, or says
// false: the text is not one the scanner takes.
struct Cursor {
  const char* at;
  const char* end;

  explicit Cursor(std::string_view text) : at(text.data()), end(text.data() + text.size()) {}

  void skip_space() {
    while (at != end && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t')) ++at;
  }
  // The next character after any space, not taken ('\0' at the end).
  char peek() {
    skip_space();
    return at == end ? '\0' : *at;
  }
  // The next character after any space is `c`: taken.
  bool take(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
  // A string's characters up to its closing quote, unchecked: for fields
  // decoded as hex or quantities, which refuse any other character (a
  // backslash, so an escaped quote, included). With `length`, a string of that
  // many characters is tried first (a hash, an address): if the text is really
  // shorter, what is taken holds its quote, which the caller's check refuses.
  bool raw_string(std::string_view& out, std::size_t length = 0) {
    if (!take('"')) return false;
    const char* close = at + length;
    if (length == 0 || static_cast<std::size_t>(end - at) <= length || *close != '"') {
      close = find_quote(at, end);
      if (close == nullptr) return false;
    }
    out = std::string_view(at, static_cast<std::size_t>(close - at));
    at = close + 1;
    return true;
  }
  // A string of printable ASCII without escapes: what JSON reads as it stands.
  bool plain_string(std::string_view& out, std::size_t length = 0) { return raw_string(out, length) && plain(out); }
  // `word` as it stands (true, false, null); what follows is the caller's to check.
  bool literal(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end - at) < word.size() || std::memcmp(at, word.data(), word.size()) != 0) return false;
    at += word.size();
    return true;
  }
  // A JSON integer that fits 64 bits (a leading minus allowed when `negative` is
  // non-null, which then says whether there was one).
  bool integer(std::uint64_t& value, bool* negative = nullptr);
  // true, false or null: null leaves `value` alone and says so in `null`.
  bool boolean_or_null(bool& value, bool& null);
  // After a member or an item: a comma (false, more to come) or the closing
  // bracket (`close`, true: done). `ok` false when it is neither.
  bool next(char close, bool& ok) {
    const char c = peek();
    ok = c == ',' || c == close;
    if (ok) ++at;
    return !ok || c == close;
  }
};

// Reads the items between `open` and `close`, comma-separated, each with `item()`.
template <class Item>
bool read_items(Cursor& c, char open, char close, Item&& item) {
  if (!c.take(open)) return false;
  if (c.peek() == close) {
    ++c.at;
    return true;
  }
  bool ok = true;
  do {
    if (!item()) return false;
  } while (!c.next(close, ok));
  return ok;
}

// Reads the members of the object at the cursor, handing each key to
// `member(std::string_view key)`, which reads the value. The key comes as it
// stands between its quotes: one that is not a name the reader knows must be
// checked `plain` before it is skipped. False when the text is not an object or
// `member` declines.
template <class Member>
bool read_object(Cursor& c, Member&& member) {
  return read_items(c, '{', '}', [&] {
    std::string_view key;
    return c.raw_string(key) && c.take(':') && member(key);
  });
}

// The items of a list, each read by `item()`.
template <class Item>
bool read_array(Cursor& c, Item&& item) {
  return read_items(c, '[', ']', item);
}

// Reads past a value nobody looks at, checking it as the general reading's
// parser would; `depth` is the nesting of the object or list holding it. A
// string is tried at `length` characters first, as raw_string does.
bool skip_value(Cursor& c, std::size_t depth, std::size_t length = 0);

// A swap log with the members a node sends takes 800 bytes or more of an
// answer: room for a log per this many bytes is reserved up front, so the list
// is not moved as it grows (pages past the last log are never touched).
inline constexpr std::size_t kLeastBytesPerLog = 600;

// The usual length of a hash's and an address's text.
inline constexpr std::size_t kHashText = 66;
inline constexpr std::size_t kAddressText = 42;

// skip_value for a member that is nearly always a string: that case here.
inline bool skip_known(Cursor& c, std::size_t depth, std::size_t length = 0) {
  std::string_view text;
  return c.peek() == '"' ? c.plain_string(text, length) : skip_value(c, depth, length);
}

// A null quantity counts as absent, as in the general reading.
inline bool read_quantity(Cursor& c, std::optional<std::uint64_t>& out) {
  if (c.peek() == 'n') {
    out.reset();
    return c.literal("null");
  }
  std::string_view text;
  if (!c.raw_string(text)) return false;
  out = chain::parse_quantity(text);
  return out.has_value();
}

// One log object read the way the general reading reads it: later duplicate
// keys win, null quantities and a null hash count as absent, unknown members are
// skipped (checked), removed logs are marked. `log` says what to keep of each member:
//   bool address(std::string_view)   void clear_topics()   bool topic(std::string_view)
//   bool data(std::string_view)      and the members block_number, log_index
//   (std::optional<std::uint64_t>), transaction_hash (std::optional<chain::Hash32>), removed.
// False for a malformed member or a log without its address, topics, data or
// position, which the caller then leaves to the general reading to refuse in words.
template <class Log>
bool read_log_object(Cursor& c, Log& log) {
  // A log sits at depth 3 of an answer (answer, result list, log).
  constexpr std::size_t kLogDepth = 3;
  bool has_address = false, has_topics = false, has_data = false;
  const bool read = read_object(c, [&](std::string_view key) {
    std::string_view text;
    // By length first: a log has seven members or more, most of them long hex strings.
    switch (key.size()) {
      case 4:
        if (!is_name(key, "data")) break;
        has_data = true;
        return c.raw_string(text) && log.data(text);
      case 6:
        if (!is_name(key, "topics")) break;
        has_topics = true;
        log.clear_topics();
        return read_array(c, [&] { return c.raw_string(text, kHashText) && log.topic(text); });
      case 7:
        if (is_name(key, "address")) {
          has_address = true;
          return c.raw_string(text, kAddressText) && log.address(text);
        }
        if (is_name(key, "removed")) {
          bool removed = false, null = false;
          if (!c.boolean_or_null(removed, null)) return false;
          log.removed = removed;
          return true;
        }
        break;
      case 8:
        if (!is_name(key, "logIndex")) break;
        return read_quantity(c, log.log_index);
      case 9:
        // Members every node sends that no reader keeps: skipped (checked) without
        // checking their names, which are known plain.
        if (is_name(key, "blockHash")) return skip_known(c, kLogDepth, kHashText);
        break;
      case 11:
        if (!is_name(key, "blockNumber")) break;
        return read_quantity(c, log.block_number);
      case 14:
        if (is_name(key, "blockTimestamp")) return skip_known(c, kLogDepth);
        break;
      case 16:
        if (is_name(key, "transactionIndex")) return skip_known(c, kLogDepth);
        break;
      case 15: {
        if (!is_name(key, "transactionHash")) break;
        if (c.peek() == 'n') {
          log.transaction_hash.reset();
          return c.literal("null");
        }
        chain::Hash32 hash;
        if (!c.raw_string(text, kHashText) || !chain::from_hex_exact(text, hash)) return false;
        log.transaction_hash = hash;
        return true;
      }
      default:
        break;
    }
    return plain(key) && skip_value(c, kLogDepth);
  });
  return read && has_address && has_topics && has_data && log.block_number && log.transaction_hash && log.log_index;
}

// Reads a whole answer without an error and with the expected id (a plain
// integer here), handing its result list to `entries(Cursor&)`; false for
// anything else, or when `entries` declines. Nothing may follow the answer.
template <class Entries>
bool read_answer(std::string_view body, std::optional<std::uint64_t> expected_id, Entries&& entries) {
  constexpr std::size_t kRootDepth = 1;
  Cursor c(body);
  bool has_result = false;
  bool id_matches = !expected_id.has_value();
  const bool read = read_object(c, [&](std::string_view key) {
    if (is_name(key, "result")) {
      // A second one leaves the choice to the general reading.
      if (has_result) return false;
      has_result = true;
      return entries(c);
    }
    if (is_name(key, "error")) return c.literal("null");
    if (is_name(key, "id") && expected_id) {
      // The last id counts, as in the general reading.
      std::uint64_t id = 0;
      if (!c.integer(id)) return false;
      id_matches = id == *expected_id;
      return true;
    }
    return plain(key) && skip_value(c, kRootDepth);
  });
  c.skip_space();
  return read && has_result && id_matches && c.at == c.end;
}

// The entries of a result list, each a log object read into what `make_log()`
// gives and then handed to `take(log)`, which may decline the answer.
template <class MakeLog, class Take>
bool read_logs(Cursor& c, MakeLog&& make_log, Take&& take) {
  return read_array(c, [&] {
    auto log = make_log();
    return read_log_object(c, log) && take(log);
  });
}

}  // namespace quorvane::rpc::scan
