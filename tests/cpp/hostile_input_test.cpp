// Endpoint input shaped to slip past the readers, each case once mishandled:
// the readers must refuse it, or read it the same way whichever path takes it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "rpc/endpoint_url.hpp"
#include "rpc/json_rpc_message.hpp"
#include "rpc/log_answer_fast.hpp"
#include "rpc/log_json.hpp"

using namespace quorvane;
using namespace std::string_literals;

namespace {

// The address parser reads up to a NUL and takes any "%zone": neither may carry
// bytes past it into the Host header.
TEST(HostileInput, Ipv6LiteralsWithBytesTheAddressParserSkips) {
  const std::string cases[] = {
      "http://[::1\0\0\0]:8545/"s,
      "http://[::1%\r\nX-Injected: 1]/"s,
      "http://[fe80::1%eth0]/"s,
      "http://[::1%25eth0]/"s,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto url = rpc::parse_endpoint_url(text);
    ASSERT_FALSE(url.ok()) << url->host_header();
    EXPECT_EQ(url.error().message(), "invalid IPv6 address");
  }
  EXPECT_EQ(rpc::parse_endpoint_url("http://[::FFFF:127.0.0.1]:1/")->host_header(), "[::ffff:127.0.0.1]:1");
}

// Whether the general reading (Boost.JSON) takes an eth_getLogs answer.
bool general_reading_accepts(const std::string& body) {
  boost::json::error_code ec;
  const auto doc = boost::json::parse(body, ec);
  if (ec) return false;
  auto result = rpc::response_result(doc);
  return result.ok() && rpc::logs_from_json(*result.value()).ok();
}

// A well-formed log with a member nested `depth` levels deep in all: the fast
// reader took answers the general reading refuses for their depth.
TEST(HostileInput, BothLogReadersRefuseTheSameNesting) {
  for (int depth = 3; depth <= 40; ++depth) {
    SCOPED_TRACE(depth);
    const int inner = depth - 3;  // the answer object, the result list and the log itself
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"result":[{"address":"0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2",)"
        R"("topics":[],"data":"0x","blockNumber":"0x1","logIndex":"0x0","transactionHash":"0x)"s +
        std::string(64, 'a') + R"(","extra":)" + std::string(inner, '[') + "0" + std::string(inner, ']') + "}]}";
    const bool general = general_reading_accepts(body);
    EXPECT_EQ(rpc::fast_logs_from_answer(body).has_value(), general);
    EXPECT_EQ(rpc::logs_from_answer(body).ok(), general);
    if (depth <= 10) EXPECT_TRUE(general);
    if (depth >= 34) EXPECT_FALSE(general);
  }
}

}  // namespace
