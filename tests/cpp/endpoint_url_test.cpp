#include <gtest/gtest.h>

#include "rpc/endpoint_url.hpp"

using quorvane::rpc::parse_endpoint_url;

namespace {

struct GoodCase {
  const char* text;
  bool tls;
  const char* host;
  unsigned port;
  const char* target;
  const char* host_header;
};

TEST(EndpointUrl, ParsesAbsoluteHttpUrls) {
  const GoodCase cases[] = {
      {"http://127.0.0.1:8545", false, "127.0.0.1", 8545, "/", "127.0.0.1:8545"},
      {"https://eth.example.org", true, "eth.example.org", 443, "/", "eth.example.org"},
      {"http://localhost", false, "localhost", 80, "/", "localhost"},
      {"https://rpc.example.org/v2/KEY?x=1#frag", true, "rpc.example.org", 443, "/v2/KEY?x=1", "rpc.example.org"},
      {"HTTPS://RPC.Example.ORG:8443/Path", true, "rpc.example.org", 8443, "/Path", "rpc.example.org:8443"},
      {"http://host:80/", false, "host", 80, "/", "host"},
      {"https://host:443", true, "host", 443, "/", "host"},
      {"http://host?key=1", false, "host", 80, "/?key=1", "host"},
      {"http://host:/x", false, "host", 80, "/x", "host"},
      {"  http://host/x  ", false, "host", 80, "/x", "host"},
      {"http://[::1]:8545/rpc", false, "::1", 8545, "/rpc", "[::1]:8545"},
      {"http://user:pw@host:1/", false, "host", 1, "/", "host:1"},
      {"http:host/x", false, "host", 80, "/x", "host"},
      {"https:///host/x", true, "host", 443, "/x", "host"},
      {"http://host/a b", false, "host", 80, "/a%20b", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_endpoint_url(c.text);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header(), c.host_header);
  }
}

TEST(EndpointUrl, KeepsUserinfoAndKnowsIpLiterals) {
  auto url = parse_endpoint_url("https://us%40er:p%3Aw@node.example:9000/");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->userinfo, "us@er:p:w");
  EXPECT_FALSE(url->ip_literal());
  EXPECT_TRUE(parse_endpoint_url("http://127.0.0.1/")->ip_literal());
  EXPECT_TRUE(parse_endpoint_url("http://[::1]/")->ip_literal());
}

TEST(EndpointUrl, RejectsWithUrlParserTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"localhost:8545", "unsupported scheme: localhost"},
      {"/just/a/path", "relative URL without a base"},
      {"127.0.0.1:8545", "relative URL without a base"},
      {"not a url", "relative URL without a base"},
      {"ftp://host/file", "unsupported scheme: ftp"},
      {"ws://host", "unsupported scheme: ws"},
      {"http://", "empty host"},
      {"https://?q=1", "empty host"},
      {"http://:8545", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://host:99999", "invalid port number"},
      {"http://host:65536", "invalid port number"},
      {"http://host:80a", "invalid port number"},
      {"http://host:-1", "invalid port number"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[zz::1]/", "invalid IPv6 address"},
      {"http://ho st/", "invalid domain character"},
      {"http://ho<st/", "invalid domain character"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_endpoint_url(text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(), message);
  }
}

}  // namespace
