#pragma once
// An absolute http(s) endpoint URL taken apart for the transport.
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorvane::rpc {

struct EndpointUrl {
  bool tls = false;        // https
  std::string host;        // lower-cased; an IPv6 literal without its brackets
  bool ipv6_literal = false;
  std::uint16_t port = 0;  // 80 or 443 when the URL names none
  std::string target;      // path and query, "/" at least; the fragment is dropped
  std::string userinfo;    // "user:password" before the host, percent-decoded; usually empty

  std::string_view scheme() const { return tls ? "https" : "http"; }
  bool default_port() const { return port == (tls ? 443 : 80); }
  // The Host header value: the host, bracketed if IPv6, with ":port" unless default.
  std::string host_header() const;
  // True when the host is a numeric address (no SNI is sent for those).
  bool ip_literal() const;
};

// Parses an absolute URL with the http or https scheme. Errors read like a URL
// parser's: "relative URL without a base", "empty host", "invalid port number",
// "unsupported scheme: ftp", ...
Result<EndpointUrl> parse_endpoint_url(std::string_view text);

}  // namespace quorvane::rpc
