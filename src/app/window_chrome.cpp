#include "app/window_chrome.hpp"

#include "platform/base/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kelvaro::app {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!utf8::is_valid(s)) return std::nullopt;
  return s;
}

}  // namespace

bool draws_own_titlebar_for(std::optional<std::string_view> session_type,
                            std::optional<std::string_view> wayland_display) {
  if (session_type && ascii_iequals(utf8::trim_unicode_space(*session_type), "wayland")) return true;
  return wayland_display && !utf8::trim_unicode_space(*wayland_display).empty();
}

bool draws_own_titlebar() {
  // Both are read every time, whatever the first one says.
  const auto session = env_text("XDG_SESSION_TYPE");
  const auto display = env_text("WAYLAND_DISPLAY");
  return draws_own_titlebar_for(session, display);
}

}  // namespace kelvaro::app
