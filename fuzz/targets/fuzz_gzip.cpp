// Inflating compressed answer bodies: arbitrary bytes as a body, and the input
// itself compressed and inflated back.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "rpc/gzip.hpp"

using namespace quorvane;

namespace {

// Far above any seed's inflated size, low enough that inputs inflating to the
// limit keep runs quick.
constexpr std::size_t kLimit = 1 << 17;

std::string deflate_gzip(std::string_view raw) {
  z_stream zs{};
  // A small window and little memory: fuzz inputs are short, and the default
  // state (a quarter MiB per call) would cost most of each run.
  FUZZ_CHECK(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + 9, 1, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto inflated = rpc::gzip_inflate(input, kLimit);
  if (inflated.ok()) FUZZ_CHECK(inflated.value().size() <= kLimit);

  const std::string compressed = deflate_gzip(input);
  auto round = rpc::gzip_inflate(compressed, kLimit);
  FUZZ_CHECK(round.ok() && round.value() == input);
  if (size > 0) {
    // A body exactly at the limit passes; one byte over is an error, never a cut body.
    FUZZ_CHECK(rpc::gzip_inflate(compressed, size).ok());
    FUZZ_CHECK(!rpc::gzip_inflate(compressed, size - 1).ok());
  }
  return 0;
}
