#pragma once
// The desktop's own proxy settings (GNOME's, or whatever GIO's proxy resolver reads), asked where no proxy
// variable is set. Any thread.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/http/url.hpp"

namespace kelvaro::http {

// Where the desktop's proxy settings come from.
class DesktopProxies {
 public:
  virtual ~DesktopProxies() = default;
  // The proxies for `url`, the preferred one first ("direct://" for none, else "http://host:port", "socks5://..."
  // and the like). May block: callers go through `desktop_proxy_setting`, which bounds the wait.
  [[nodiscard]] virtual Result<std::vector<std::string>> lookup(const std::string& url) = 0;
};

// GIO's proxy resolver for this desktop: the one GIO's default would be (GNOME's on a GNOME-like desktop, else
// libproxy's), chosen at the first lookup.
std::shared_ptr<DesktopProxies> gio_desktop_proxies();

// The source every request asks (GIO's unless replaced; tests put in a fake of their own). Its answers are kept for
// half a minute per origin; replacing the source forgets them.
std::shared_ptr<DesktopProxies> desktop_proxies();
void set_desktop_proxies(std::shared_ptr<DesktopProxies> source);

// The longest a request waits for the desktop's answer.
inline constexpr std::chrono::milliseconds kDesktopProxyLimit{5000};

// The desktop's proxy setting for `url` ("" when it goes direct), asked within `limit`. A source that does not
// answer in time is left behind: the next lookup is asked on a fresh thread.
[[nodiscard]] Result<std::string> desktop_proxy_setting(const Url& url,
                                                        std::chrono::milliseconds limit = kDesktopProxyLimit);

// The proxy setting a request to `url` takes: the environment's (proxy_from_environment) when a variable names one or
// NO_PROXY names the host, else the desktop's.
[[nodiscard]] Result<std::string> proxy_setting(const Url& url, std::chrono::milliseconds limit = kDesktopProxyLimit);

}  // namespace kelvaro::http
