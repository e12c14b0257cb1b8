/*
 * Parses absolute http(s) URLs into an EndpointUrl for the transport, and hides an endpoint's
 * secrets in text that leaves the process. parse_endpoint_url works in order: it trims the input,
 * reads and lower-cases the scheme, skips slashes, then takes the authority apart into userinfo,
 * host and port. The rest becomes the request target. mask_url keeps the scheme and host and
 * replaces everything else with a tag made from a keccak digest of the whole URL. scrub_secrets
 * builds a replacement table from the whole URL and from secret_pieces, and rewrites text in one
 * longest-first scan that skips tags already written.
 */
#include "endpoint_url.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <vector>

#include "chain/hex.hpp"
#include "chain/keccak.hpp"

namespace quorvane::rpc {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Returns -1 for any non-hex character, which callers test with < 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a complete escape is decoded. "%zz" and a trailing "%4" are copied as they are, and
    // "a%2Fb" becomes "a/b".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Characters a host name may not contain (the forbidden host code points of URL
// parsers, plus anything outside printable ASCII: we do not do IDNA here).
bool forbidden_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // This range covers control bytes, space, DEL and every non-ASCII byte.
  if (u <= 0x20 || u >= 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Only bytes at or below 0x20 are stripped, and only from the two ends; inner ones remain.
std::string_view trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Secret pieces shorter than this are left alone: they would match everywhere.
constexpr std::size_t kShortestSecret = 3;
constexpr std::string_view kPiecePlaceholder = "<masked>";

// Marks the boundaries that whole-word matching in scrub_secrets relies on.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A path segment that names something ("eth", "mainnet", "rpc") rather than
// holding a key: letters and ._- only, not long.
bool name_like(std::string_view segment) {
  // Any digit disqualifies a segment. In "/v3/abc123def", "v3" is dropped anyway as shorter than
  // kShortestSecret, while "abc123def" becomes a piece.
  if (segment.empty() || segment.size() > 16) return false;
  return std::all_of(segment.begin(), segment.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Empty pieces are passed too: "a//b" yields "a", "", "b". add discards empty pieces by length.
void split(std::string_view text, std::string_view separators, const auto& each) {
  while (true) {
    const auto end = text.find_first_of(separators);
    each(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The pieces of a configured URL that read as secrets also alone: user and
// password, the query and its values, key-like path segments; as written and
// percent-decoded.
std::vector<std::string> secret_pieces(std::string_view url) {
  std::vector<std::string> pieces;
  auto add = [&](std::string_view piece) {
    // A piece without escapes is added twice in the same form; both entries match alike.
    for (auto form : {std::string(piece), percent_decode(piece)}) {
      if (form.size() >= kShortestSecret) pieces.push_back(std::move(form));
    }
  };
  std::string_view rest = url;
  // Text without "://" is read entirely as path and query.
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    rest = url.substr(scheme_end + 3);
    const auto authority_end = std::min(rest.find_first_of("/?#\\"), rest.size());
    const auto authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
    // Using the last '@' keeps a password that itself contains '@' inside userinfo, as
    // parse_endpoint_url does.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      const auto colon = userinfo.find(':');
      add(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) add(userinfo.substr(colon + 1));
    }
  }
  rest = rest.substr(0, rest.find('#'));
  const auto query_start = rest.find('?');
  split(rest.substr(0, query_start), "/\\", [&](std::string_view segment) {
    if (!name_like(segment)) add(segment);
  });
  if (query_start != std::string_view::npos) {
    const auto query = rest.substr(query_start + 1);
    // The whole query is added as well as each value, so a query echoed whole is masked as one
    // piece. A key without '=' counts only through the whole query.
    add(query);
    split(query, "&", [&](std::string_view pair) {
      if (const auto eq = pair.find('='); eq != std::string_view::npos) add(pair.substr(eq + 1));
    });
  }
  return pieces;
}

// The length of a tag mask_url or scrub_secrets wrote at the start of `text`, or 0.
std::size_t tag_length(std::string_view text) {
  if (text.starts_with(kPiecePlaceholder)) return kPiecePlaceholder.size();
  constexpr std::string_view kOpen = "<masked-";
  // The tag is "<masked-" (8 characters), 6 hex digits from mask_url's 3 digest bytes, and '>', so
  // 15 characters.
  constexpr std::size_t kTag = kOpen.size() + 6 + 1;
  if (!text.starts_with(kOpen) || text.size() < kTag || text[kTag - 1] != '>') return 0;
  for (std::size_t i = kOpen.size(); i + 1 < kTag; ++i) {
    if (hex_value(text[i]) < 0) return 0;
  }
  return kTag;
}

}  // namespace

std::string EndpointUrl::host_header() const {
  std::string out = ipv6_literal ? "[" + host + "]" : host;
  // Example: IPv6 "::1" on port 8545 gives "[::1]:8545", and https on 443 gives the bare host.
  if (!default_port()) out += ":" + std::to_string(port);
  return out;
}

bool EndpointUrl::ip_literal() const {
  if (ipv6_literal) return true;
  boost::system::error_code ec;
  // A host name fails to parse as IPv4, so only dotted numeric hosts count here.
  boost::asio::ip::make_address_v4(host, ec);
  return !ec;
}

Result<EndpointUrl> parse_endpoint_url(std::string_view input) {
  std::string_view text = trim(input);

  // scheme ":"
  std::size_t colon = 0;
  while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
  if (colon == 0 || colon >= text.size() || text[colon] != ':' ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return ErrorReport("relative URL without a base");
  }
  std::string scheme(text.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text.remove_prefix(colon + 1);

  EndpointUrl url;
  if (scheme == "https") {
    url.tls = true;
  } else if (scheme != "http") {
    return ErrorReport("unsupported scheme: " + scheme);
  }

  // Special schemes tolerate any number of slashes (and backslashes) before the authority.
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);

  std::size_t authority_end = 0;
  while (authority_end < text.size() && text[authority_end] != '/' && text[authority_end] != '?' &&
         text[authority_end] != '#' && text[authority_end] != '\\') {
    ++authority_end;
  }
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest = text.substr(authority_end);

  // The userinfo is stored decoded; the host is split from it at the last '@'.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = percent_decode(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return ErrorReport("invalid IPv6 address");
    // close - 1 drops both brackets, so "[::1]" yields "::1".
    host = authority.substr(1, close - 1);
    // Digits, colons and dots only: the address parser stops at a NUL and takes
    // a "%zone" suffix unchecked, which would carry any bytes into the Host header.
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return ErrorReport("invalid IPv6 address");
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return ErrorReport("invalid IPv6 address");
    url.ipv6_literal = true;
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      // Anything after ']' other than ":port" is rejected.
      if (after.front() != ':') return ErrorReport("invalid IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // The last colon marks the port. "a:b:80" leaves host "a:b", whose ':' is then rejected as a
    // forbidden character.
    const auto pcolon = authority.rfind(':');
    if (pcolon != std::string_view::npos) {
      host = authority.substr(0, pcolon);
      has_port = true;
      port_text = authority.substr(pcolon + 1);
    } else {
      host = authority;
    }
  }
  if (host.empty()) return ErrorReport("empty host");

  if (!url.ipv6_literal) {
    // The host is decoded before it is checked, so an escape such as "%2F" cannot bring a
    // forbidden character into the stored host.
    std::string decoded = percent_decode(host);
    for (char c : decoded) {
      if (forbidden_host_char(c)) return ErrorReport("invalid domain character");
    }
    for (auto& c : decoded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url.host = std::move(decoded);
  } else {
    url.host = std::string(host);
    for (auto& c : url.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  url.port = url.tls ? 443 : 80;
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return ErrorReport("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // The range is checked after each digit, so the value cannot overflow. "65536" is rejected,
      // while "08545" gives 8545.
      if (port > 65535) return ErrorReport("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(port);
  }

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string target;
  target.reserve(rest.size() + 1);
  for (char c : rest) {
    // Backslashes are sent as slashes, matching how they ended the authority above.
    if (c == '\\') {
      target.push_back('/');
    } else if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      // Spaces and non-ASCII bytes travel percent-encoded, as a URL parser would send them.
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto u = static_cast<unsigned char>(c);
      target.push_back('%');
      target.push_back(kHex[u >> 4]);
      target.push_back(kHex[u & 0x0f]);
    } else {
      target.push_back(c);
    }
  }
  // An empty target becomes "/", and "?x=1" becomes "/?x=1".
  if (target.empty() || target.front() == '?') target.insert(target.begin(), '/');
  url.target = std::move(target);
  return url;
}

std::string mask_url(std::string_view text) {
  const auto digest = chain::keccak256(text);
  // The tag depends only on the text, so the same URL always gets the same tag.
  const std::string tag = "<masked-" + chain::to_hex(chain::ByteView(digest.data(), 3), false) + ">";
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    // Not a URL: shown only when it cannot hold a secret.
    const bool plain = text.size() <= 64 && text.find_first_of("@/?#") == std::string_view::npos;
    return plain ? std::string(text) : "<unparsable URL " + tag + ">";
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = std::min(rest.find_first_of("/?#\\"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  const auto at = authority.rfind('@');
  const bool credentials = at != std::string_view::npos;
  if (credentials) authority.remove_prefix(at + 1);
  std::string out = std::string(text.substr(0, scheme_end + 3)) + std::string(authority);
  if (!credentials && (rest.empty() || rest == "/")) return out + std::string(rest);
  return out + "/" + tag;
}

std::string scrub_secrets(std::string_view text, std::string_view url) {
  url = trim(url);
  struct Replacement {
    std::string from;
    std::string to;
    bool whole_word;
  };
  std::vector<Replacement> table;
  // The whole URL is only added when masking actually changes it.
  if (auto masked = mask_url(url); !url.empty() && masked != url) table.push_back({std::string(url), std::move(masked), false});
  for (auto& piece : secret_pieces(url)) table.push_back({std::move(piece), std::string(kPiecePlaceholder), true});
  if (table.empty()) return std::string(text);
  // Longest first, one pass: the URL goes whole before its pieces, and nothing
  // written here is replaced again.
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.from.size() > b.from.size(); });

  std::string out;
  out.reserve(text.size());
  // The scan never rereads what it wrote: each hit advances i past its source.
  for (std::size_t i = 0; i < text.size();) {
    // A short hex key could match inside a tag.
    if (const auto tag = tag_length(text.substr(i)); tag > 0) {
      out.append(text.substr(i, tag));
      i += tag;
      continue;
    }
    const auto rest = text.substr(i);
    const Replacement* hit = nullptr;
    std::size_t length = 0;
    for (const auto& r : table) {
      // "eth" is no piece of "eth_getLogs", nor "123" of block 11234.
      if (r.whole_word && i > 0 && word_char(text[i - 1])) continue;
      if (rest.starts_with(r.from)) {
        if (r.whole_word && rest.size() > r.from.size() && word_char(rest[r.from.size()])) continue;
        hit = &r;
        length = r.from.size();
        break;
      }
      // An excerpt cut short may end in the first characters of a secret.
      if (r.whole_word && rest.size() >= kShortestSecret && std::string_view(r.from).starts_with(rest)) {
        hit = &r;
        length = rest.size();
        break;
      }
    }
    if (hit == nullptr) {
      out.push_back(text[i++]);
      continue;
    }
    out += hit->to;
    i += length;
  }
  return out;
}

ErrorReport scrub_secrets(const ErrorReport& error, std::string_view url) {
  // with_texts applies the scrub to the message and to every cause of the report.
  return error.with_texts([url](std::string_view text) { return scrub_secrets(text, url); });
}

}  // namespace quorvane::rpc
