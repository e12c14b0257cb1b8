#include "gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quorvane::rpc {

Result<std::string> gzip_inflate(std::string_view compressed, std::size_t max_size) {
  z_stream zs{};
  // 32 + MAX_WBITS: accept a gzip or a zlib header, whichever the data starts with.
  if (inflateInit2(&zs, 32 + MAX_WBITS) != Z_OK) return ErrorReport(ErrorCause::Decode, "gzip: inflate initialisation failed");
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};

  std::string out;
  // Typical JSON compresses 5-10x; start there and let the string grow.
  out.resize(std::min(max_size, std::max<std::size_t>(compressed.size() * 6, 4096)));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  constexpr std::size_t kChunk = std::numeric_limits<uInt>::max() / 2;

  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= max_size) return ErrorReport(ErrorCause::Decode, "gzip: inflated body exceeds " + std::to_string(max_size) + " bytes");
      out.resize(std::min(max_size, out.size() * 2));
    }
    const std::size_t in_left = compressed.size() - consumed;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
    zs.avail_in = static_cast<uInt>(std::min(in_left, kChunk));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kChunk));
    const uInt in_before = zs.avail_in;
    const uInt out_before = zs.avail_out;

    const int rc = inflate(&zs, Z_NO_FLUSH);
    consumed += in_before - zs.avail_in;
    produced += out_before - zs.avail_out;

    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; trailing zero padding is tolerated.
      const auto tail = compressed.substr(consumed);
      if (tail.find_first_not_of('\0') == std::string_view::npos) break;
      if (inflateReset(&zs) != Z_OK) return ErrorReport(ErrorCause::Decode, "gzip: inflate reset failed");
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress possible: either the output is full (grow and go on) or the input ran out.
      if (produced == out.size()) continue;
      return ErrorReport(ErrorCause::Decode, "gzip: truncated compressed body");
    }
    if (rc != Z_OK) {
      return ErrorReport(ErrorCause::Decode, std::string("gzip: corrupt compressed body (") + (zs.msg ? zs.msg : "inflate error") + ")");
    }
    if (consumed == compressed.size() && zs.avail_out != 0) {
      return ErrorReport(ErrorCause::Decode, "gzip: truncated compressed body");
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace quorvane::rpc
