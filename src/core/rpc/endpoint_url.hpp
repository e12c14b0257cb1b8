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

// The URL as it may appear in text that leaves the process: scheme, host and port
// kept; credentials, path and query (where hosted providers put keys) replaced by a
// short tag derived from the whole URL, so two endpoints stay distinguishable.
// "https://user:pw@host/v3/KEY" -> "https://host/<masked-1a2b3c>"; a URL with
// nothing to hide ("http://127.0.0.1:8545") is returned as it is.
std::string mask_url(std::string_view text);

// `text` that came from the endpoint configured as `url` (an error body, a
// JSON-RPC error message, an answer that echoes the request), with that URL's
// secrets taken out: the URL written whole becomes mask_url's form of it, and
// the pieces that read as secrets also when written alone become "<masked>":
// user and password, query values, and path segments that look like keys
// rather than names ("/eth", "/mainnet" stay), at least 3 characters, as
// configured or percent-decoded, matched as whole words; at the very end of
// the text also their first 3 or more characters (an excerpt cut short).
// Masked tags are left as they are. A URL with nothing to hide leaves the
// text unchanged.
std::string scrub_secrets(std::string_view text, std::string_view url);
// The same for the message and every cause of an error report.
ErrorReport scrub_secrets(const ErrorReport& error, std::string_view url);

}  // namespace quorvane::rpc
