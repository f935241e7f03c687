#include "platform/http/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/http/status.hpp"

namespace kelvaro::http {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string env_either(const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

bool host_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "%XX" escapes of a proxy URL's user information, decoded.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An address literal as its bytes (4 for IPv4, 16 for IPv6); empty when `text` is none.
std::string address_bytes(std::string_view text) {
  const std::string t(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

// Whether a "address/prefix" entry ("10.0.0.0/8", "::1/128", "[fd00::]/8") takes in the address `host`.
bool cidr_matches(std::string_view entry, std::string_view host) {
  const auto slash = entry.find('/');
  std::string_view network = entry.substr(0, slash);
  if (network.starts_with('[') && network.ends_with(']')) network = network.substr(1, network.size() - 2);
  const std::string net = address_bytes(network);
  const std::string addr = address_bytes(host);
  if (net.empty() || net.size() != addr.size()) return false;
  const std::string_view bits_text = entry.substr(slash + 1);
  unsigned bits = 0;
  const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty() || bits > net.size() * 8) {
    return false;
  }
  for (std::size_t i = 0; i < net.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((static_cast<unsigned char>(net[i]) & mask) != (static_cast<unsigned char>(addr[i]) & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

std::string Proxy::authority() const {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

Result<std::optional<Proxy>> parse_proxy(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.empty()) return std::optional<Proxy>{};
  std::string with_scheme =
      text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  // The user information, if any, is taken off before the rest is read as a URL.
  std::optional<std::string> authorization;
  // It runs up to the last "@": a password may hold "/", "?", "#" or "@" of its own.
  const auto start = with_scheme.find("://") + 3;
  const auto at = with_scheme.rfind('@');
  if (at != std::string::npos && at >= start) {
    const std::string userinfo = with_scheme.substr(start, at - start);
    const auto colon = userinfo.find(':');
    const std::string user = percent_decode(userinfo.substr(0, colon));
    const std::string password =
        colon == std::string::npos ? std::string() : percent_decode(userinfo.substr(colon + 1));
    authorization = "Basic " + crypto::base64_encode(user + ":" + password);
    with_scheme.erase(start, at - start + 1);
  }
  auto url = parse_url(with_scheme, {{"http", 1080}}, "a proxy URL");
  if (!url) {
    // The reason repeats the setting: any user information left in it is masked there, or a password would reach
    // the log with the request's error.
    std::string reason = url.error().message;
    if (const auto last_at = with_scheme.rfind('@'); last_at != std::string::npos && last_at >= start) {
      const std::string shown = with_scheme.substr(0, start) + "***@" + with_scheme.substr(last_at + 1);
      if (const auto pos = reason.find(with_scheme); pos != std::string::npos) {
        reason.replace(pos, with_scheme.size(), shown);
      }
    }
    return fail(fmt::format("unusable proxy setting: {}", reason));
  }
  return std::optional<Proxy>(Proxy{url->host, url->port, std::move(authorization)});
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const bool is_address = is_ip_literal(std::string(host));
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto next = list.find_first_of(", ", pos);
    if (next == std::string_view::npos) next = list.size();
    std::string_view entry = list.substr(pos, next - pos);
    pos = next + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An address range takes in the addresses in it, and nothing else.
    if (entry.find('/') != std::string_view::npos) {
      if (is_address && cidr_matches(entry, host)) return true;
      continue;
    }
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (host_iequals(entry, host)) return true;
    // An address matches only itself: ".0.1" names the domains under "0.1", not 127.0.0.1.
    if (!is_address && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        host_iequals(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

std::string no_proxy_from_environment() {
  return env_either("NO_PROXY", "no_proxy");
}

std::string proxy_from_environment(const Url& url) {
  if (no_proxy_matches(no_proxy_from_environment(), url.host)) return {};
  // Upper-case HTTP_PROXY is left alone for http URLs: a web server's CGI environment can set it from a request.
  std::string proxy = url.scheme == "https" ? env_either("HTTPS_PROXY", "https_proxy") : env("http_proxy");
  if (proxy.empty()) proxy = env_either("ALL_PROXY", "all_proxy");
  return proxy;
}

std::optional<std::size_t> connect_answer_end(std::string_view bytes) {
  const auto crlf = bytes.find("\r\n\r\n");
  const auto lf = bytes.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  return crlf != std::string_view::npos && (lf == std::string_view::npos || crlf + 2 < lf) ? crlf + 4 : lf + 2;
}

unsigned connect_answer_status(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\n'));
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return 0;
  const std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return 0;
  const unsigned status = static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  return status >= 100 && status <= 599 ? status : 0;
}

std::string connect_request(const Proxy& proxy, const std::string& host, std::uint16_t port) {
  const std::string authority =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (proxy.authorization) request += "Proxy-Authorization: " + *proxy.authorization + "\r\n";
  request += "\r\n";
  return request;
}

Result<bool> ConnectAnswer::take(std::string_view bytes) {
  pending_.append(bytes);
  for (;;) {
    const auto end = connect_answer_end(pending_);
    if (!end) {
      if (taken_ + pending_.size() >= kConnectAnswerLimit) {
        return fail(fmt::format("the proxy {} sent an answer larger than {} bytes", where_, kConnectAnswerLimit));
      }
      return false;
    }
    const unsigned status = connect_answer_status(pending_);
    if (status == 0) return fail(fmt::format("the proxy {} sent no HTTP answer", where_));
    if (status < 200) {
      taken_ += *end;
      pending_.erase(0, *end);
      continue;
    }
    if (status > 299) {
      return fail(
          fmt::format("the proxy {} refused the tunnel: {}", where_, status_text(static_cast<std::uint16_t>(status))));
    }
    if (*end != pending_.size()) return fail(fmt::format("the proxy {} sent more than its answer", where_));
    return true;
  }
}

std::string ConnectAnswer::closed_text() const {
  return fmt::format("the proxy {} closed the connection before its answer", where_);
}

}  // namespace kelvaro::http
