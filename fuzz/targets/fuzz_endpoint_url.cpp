// Endpoint URLs as a user or a configuration file gives them. What the parser
// accepts goes straight into a request line and headers, so nothing in it may
// break them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "rpc/endpoint_url.hpp"

using namespace quorvane;

namespace {

bool header_safe(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = rpc::parse_endpoint_url(text);
  if (!url.ok()) {
    FUZZ_CHECK(!url.error().message().empty());
    return 0;
  }
  const auto& u = url.value();
  FUZZ_CHECK(!u.host.empty());
  FUZZ_CHECK(!u.target.empty() && u.target.front() == '/');
  FUZZ_CHECK(header_safe(u.target));
  FUZZ_CHECK(header_safe(u.host_header()));
  (void)u.ip_literal();
  return 0;
}
