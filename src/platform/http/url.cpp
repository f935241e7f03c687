#include "platform/http/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace kelvaro::http {

namespace {

// The "." and ".." segments of a resolved path taken out, as RFC 3986 (5.2.4) does: "/dir/../up" is "/up".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  const auto drop_last = [&out] { out.erase(std::min(out.rfind('/'), out.size())); };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto end = std::min(in.find('/', 1), in.size());
      out += in.substr(0, end);
      in.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view url, std::initializer_list<Scheme> schemes, std::string_view what) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail(fmt::format("not {}: {}", what, url));
  Url u;
  u.scheme = std::string(url.substr(0, sep));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Scheme* scheme = nullptr;
  for (const auto& s : schemes) {
    if (s.name == u.scheme) scheme = &s;
  }
  if (scheme == nullptr) return fail(fmt::format("URL scheme {} is not supported", u.scheme));

  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return fail("URL with user information is not supported");

  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("invalid host in URL: {}", url));
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail(fmt::format("invalid host in URL: {}", url));
      port_text = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(fmt::format("URL without a host: {}", url));
  for (const char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(fmt::format("invalid host in URL: {}", url));
  }
  for (const char c : tail) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ')
      return fail(fmt::format("invalid character in URL: {}", url));
  }
  u.host = std::string(host);
  u.authority = std::string(authority);
  // An IPv4 address in one of the old short or numeric forms ("127.1", "2130706433", "0x7f.1") is the address it
  // stands for, written out: the certificate check and the server name must see the address that is dialled.
  if (!authority.starts_with('[')) {
    in_addr v4{};
    unsigned char canonical_check[4];
    if (::inet_pton(AF_INET, u.host.c_str(), canonical_check) != 1 && ::inet_aton(u.host.c_str(), &v4) == 1) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
      u.host = text;
      u.authority = port_text.empty() ? u.host : u.host + ":" + std::string(port_text);
    }
  }
  u.port = scheme->default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return fail(fmt::format("invalid port in URL: {}", url));
    }
    u.port = static_cast<std::uint16_t>(value);
  }
  // The path goes out with its dot segments resolved, as a browser sends it: "/a/../b" asks for "/b".
  const auto query_at = std::min(tail.find('?'), tail.size());
  u.target = (query_at == 0 ? std::string("/") : remove_dot_segments(tail.substr(0, query_at))) +
             std::string(tail.substr(query_at));
  return u;
}

Result<Url> parse_http_url(std::string_view url) {
  return parse_url(url, {{"http", 80}, {"https", 443}}, "an HTTP URL");
}

std::string resolve_reference(const Url& base, std::string_view reference) {
  if (const auto hash = reference.find('#'); hash != std::string_view::npos) reference = reference.substr(0, hash);
  // A scheme: letters, digits, "+", "-" or "." before the first ":", ahead of any "/", "?".
  const auto colon = reference.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(reference[0]))) {
    const auto head = reference.substr(0, colon);
    bool scheme = true;
    for (const char c : head) {
      scheme = scheme && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (scheme) return std::string(reference);
  }
  if (reference.starts_with("//")) return base.scheme + ":" + std::string(reference);
  const std::string origin = base.scheme + "://" + base.authority;
  const std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (reference.empty()) return origin + base.target;
  if (reference.starts_with('?')) return origin + std::string(base_path) + std::string(reference);
  const auto query_at = std::min(reference.find('?'), reference.size());
  const std::string_view path = reference.substr(0, query_at);
  const std::string_view query = reference.substr(query_at);
  if (path.starts_with('/')) return origin + remove_dot_segments(path) + std::string(query);
  const auto slash = base_path.rfind('/');
  return origin + remove_dot_segments(std::string(base_path.substr(0, slash + 1)) + std::string(path)) +
         std::string(query);
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace kelvaro::http
