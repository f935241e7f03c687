#include "api/root.hpp"

#include <cctype>

#include <fmt/format.h>

#ifndef KELVARO_API_HOST
#define KELVARO_API_HOST ""
#endif

namespace kelvaro::api {
namespace {

constexpr std::string_view kApiPath = "/api/v1";

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {  // [IPv6]:port
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    name = {};
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  if (host.front() != '[' && name.empty()) return false;
  if (!port.empty()) {
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  return true;
}

}  // namespace

Result<ApiRoot> ApiRoot::for_host(std::string_view host) {
  const std::string_view given = host;
  if (host.substr(0, 8) == "https://") host.remove_prefix(8);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (!valid_host(host))
    return fail(fmt::format("invalid API host '{}': expected a host name with an optional port", given));
  return ApiRoot(fmt::format("https://{}{}", host, kApiPath));
}

Result<ApiRoot> ApiRoot::loopback(std::uint16_t port) {
  if (port == 0) return fail("the development server's port must not be 0");
  return ApiRoot(fmt::format("http://127.0.0.1:{}{}", port, kApiPath));
}

Result<ApiRoot> ApiRoot::built_in(std::optional<std::uint16_t> dev_port) {
  if (!is_development_build()) return for_host(KELVARO_API_HOST);
  if (!dev_port) return fail("this development build has no API host and no development server port was given");
  return loopback(*dev_port);
}

bool ApiRoot::is_development_build() {
  return std::string_view(KELVARO_API_HOST).empty();
}

}  // namespace kelvaro::api
