#include "app/window_chrome.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kelvaro::app {
namespace {

// Unicode White_Space characters other than the ASCII ones, as UTF-8.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                            "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                            "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  const char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

bool draws_own_titlebar_for(std::optional<std::string_view> session_type,
                            std::optional<std::string_view> wayland_display) {
  if (session_type && ascii_iequals(trim(*session_type), "wayland")) return true;
  return wayland_display && !trim(*wayland_display).empty();
}

bool draws_own_titlebar() {
  // Both are read every time, whatever the first one says.
  const auto session = env_text("XDG_SESSION_TYPE");
  const auto display = env_text("WAYLAND_DISPLAY");
  return draws_own_titlebar_for(session, display);
}

}  // namespace kelvaro::app
