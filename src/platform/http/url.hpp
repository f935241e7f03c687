#pragma once
// Absolute URLs as the program's clients use them: the scheme, the host (a name or an address literal), the port and
// the request target; and references (a redirect's Location) resolved against a base. Any thread.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.hpp"

namespace kelvaro::http {

struct Url {
  std::string scheme;      // in lower case
  std::string host;        // an IPv6 literal without its brackets
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  std::string authority;   // host[:port] as written: the Host header
  std::string target;      // path and query ("/" at least), without the fragment

  std::string text() const { return scheme + "://" + authority + target; }
};

// One scheme a caller takes, with its default port.
struct Scheme {
  std::string_view name;
  std::uint16_t default_port;
};

// Splits an absolute URL of one of `schemes`. `what` names the kind of URL in the error of a text without a scheme
// ("a WebSocket URL": "not a WebSocket URL: {url}"). User information in the authority is refused.
[[nodiscard]] Result<Url> parse_url(std::string_view url, std::initializer_list<Scheme> schemes, std::string_view what);

// An http:// or https:// URL.
[[nodiscard]] Result<Url> parse_http_url(std::string_view url);

// The absolute URL that `reference` (absolute, scheme-relative "//host/...", an absolute path or a relative one)
// names from `base`, as a redirect's Location is read; the "." and ".." segments of a resolved path are taken out.
[[nodiscard]] std::string resolve_reference(const Url& base, std::string_view reference);

// Whether `host` is an IPv4 or IPv6 address literal.
bool is_ip_literal(const std::string& host);

}  // namespace kelvaro::http
