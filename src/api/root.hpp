#pragma once
// The API root: every server URL is the root followed by the call's path. It is a value handed to the calls, so
// tests give a loopback root; the program builds its root once from the build settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace kelvaro::api {

class ApiRoot {
 public:
  // "https://{host}/api/v1". `host` is a host name or address with an optional ":port" ("https://" in front and a
  // trailing "/" are tolerated); anything else (another scheme, a path, blanks) is an error.
  [[nodiscard]] static Result<ApiRoot> for_host(std::string_view host);
  // "http://127.0.0.1:{port}/api/v1": the development server of a build without an API host.
  [[nodiscard]] static Result<ApiRoot> loopback(std::uint16_t port);
  // The root of this build: the built-in HTTPS host (build setting KELVARO_API_HOST); in a development build
  // (no host set) the loopback root on `dev_port`, which must then be given.
  [[nodiscard]] static Result<ApiRoot> built_in(std::optional<std::uint16_t> dev_port = std::nullopt);
  // True when the build has no API host (the program then talks to the loopback development server).
  static bool is_development_build();

  // True for the loopback development server's root, which is plain HTTP.
  bool is_loopback() const { return url_.starts_with("http://"); }

  // The root itself, without a trailing slash (the connectivity probe requests it as it is).
  const std::string& url() const { return url_; }
  // The root followed directly by `path`, which begins with "/".
  std::string url(std::string_view path) const { return url_ + std::string(path); }

  bool operator==(const ApiRoot&) const = default;

 private:
  explicit ApiRoot(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

}  // namespace kelvaro::api
