#include <gtest/gtest.h>

#include "rpc/endpoint_url.hpp"

using quorvane::ErrorCause;
using quorvane::ErrorReport;
using quorvane::rpc::mask_url;
using quorvane::rpc::parse_endpoint_url;
using quorvane::rpc::scrub_secrets;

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

// An endpoint's words as they may be shown: what its configured URL hides
// never comes back through them, the rest reads as the endpoint wrote it.
TEST(EndpointUrl, ScrubsTheUrlsSecretsFromAnEndpointsText) {
  struct Case {
    const char* what;
    const char* url;
    std::string text;
    std::string shown;
  };
  const std::string whole = "http://alice:s3cretpw@node.example:8545/v3/KEY123";
  const Case cases[] = {
      {"key in the path", "https://eth-mainnet.example.io/v2/abcdef123456",
       R"({"error":"invalid API key abcdef123456"})", R"({"error":"invalid API key <masked>"})"},
      {"short key", "https://rpc.example/abc12", "project abc12 not found", "project <masked> not found"},
      {"query value", "https://rpc.example/?apikey=zzz&chain=1", "bad apikey zzz", "bad apikey <masked>"},
      {"whole query", "https://rpc.example/?apikey=zzz", "GET /?apikey=zzz refused", "GET /?<masked> refused"},
      {"user and password", "http://alice:s3cretpw@node.example:8545/", "no access for alice:s3cretpw",
       "no access for <masked>:<masked>"},
      {"URL echoed whole", whole.c_str(), "upstream " + whole + " refused", "upstream " + mask_url(whole) + " refused"},
      {"URL's target echoed", whole.c_str(), "POST /v3/KEY123 HTTP/1.1 denied", "POST /v3/<masked> HTTP/1.1 denied"},
      {"key echoed alone", "https://h.example/v3/KEY123", "KEY123", "<masked>"},
      {"key percent-decoded", "https://h.example/?key=a%2Bb%2Fc9", "key a+b/c9 rejected", "key <masked> rejected"},
      {"names in the path stay", "https://h.example/eth/mainnet/KEY123",
       "eth_getLogs on mainnet refused for KEY123", "eth_getLogs on mainnet refused for <masked>"},
      {"whole words only", "https://h.example/v3/123", "block 11234 of 1234: 123 refused",
       "block 11234 of 1234: <masked> refused"},
      {"key cut short at the end", "https://h.example/v3/KEY123456", "HTTP error 401: no project KEY12",
       "HTTP error 401: no project <masked>"},
      {"masked tags stay", "https://h.example/1a2b3c", "<masked-1a2b3c> said 1a2b3c", "<masked-1a2b3c> said <masked>"},
      {"no secret", "http://127.0.0.1:8545", "execution reverted at http://127.0.0.1:8545: 0x08c379a0",
       "execution reverted at http://127.0.0.1:8545: 0x08c379a0"},
      {"secret not in the text", "https://h.example/v3/KEY123", "header not found", "header not found"},
      {"empty text", "https://h.example/v3/KEY123", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scrub_secrets(c.text, c.url), c.shown);
  }
}

TEST(EndpointUrl, ScrubsEveryTextOfAReportButNotItsOrigin) {
  const std::string url = "https://h.example/v3/KEY123";
  const ErrorReport raw(ErrorCause::JsonRpc, "error code -32000: key KEY123 over quota", -32000, "key KEY123 over quota");
  const auto shown = scrub_secrets(raw.wrap("get_logs failed: " + raw.message()), url);
  EXPECT_EQ(shown.full_text(), "get_logs failed: error code -32000: key <masked> over quota: "
                               "error code -32000: key <masked> over quota");
  // Retry and range decisions read the endpoint's words; they are never shown.
  ASSERT_TRUE(shown.origin());
  EXPECT_EQ(shown.origin()->detail, "key KEY123 over quota");
  EXPECT_EQ(shown.origin()->code, -32000);
}

}  // namespace
