// ABI `string` return values (token names and symbols, revert reasons) and the
// UTF-8 repair their text goes through.
#include <cstddef>
#include <cstdint>

#include "chain/abi.hpp"
#include "fuzz_check.hpp"

using namespace quorvane;

namespace {

chain::ByteView bytes_of(const std::string& s) {
  return chain::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const chain::ByteView input(data, size);
  if (auto text = chain::decode_abi_string(input)) {
    FUZZ_CHECK(text->size() <= 3 * size);
    // Repaired text is valid UTF-8: repairing it again changes nothing.
    FUZZ_CHECK(chain::utf8_lossy(bytes_of(*text)) == *text);
  }
  const std::string repaired = chain::utf8_lossy(input);
  FUZZ_CHECK(chain::utf8_lossy(bytes_of(repaired)) == repaired);
  return 0;
}
