#include "app/window_chrome.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using kelvaro::app::draws_own_titlebar;
using kelvaro::app::draws_own_titlebar_for;

namespace {

struct TitlebarCase {
  std::optional<std::string_view> session;
  std::optional<std::string_view> display;
  bool own;
};

TEST(DrawsOwnTitlebar, FollowsSessionTypeAndWaylandDisplay) {
  const TitlebarCase cases[] = {
      {" WAYLAND\n", std::nullopt, true},
      {"WayLand", std::nullopt, true},
      {"\u00A0wayland\u3000", std::nullopt, true},  // Unicode white space is trimmed too
      {"wayland1", std::nullopt, false},
      {"x-wayland", std::nullopt, false},
      {"x11", std::nullopt, false},
      {"", std::nullopt, false},
      {std::nullopt, "   \t", false},
      {std::nullopt, "", false},
      {std::nullopt, "wayland-0", true},
      {std::nullopt, " wayland-1 ", true},
      {"x11", "wayland-0", true},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draws_own_titlebar_for(c.session, c.display), c.own)
        << "session=" << c.session.value_or("<unset>") << " display=" << c.display.value_or("<unset>");
  }
}

// Restores both variables when the test ends.
class EnvGuard {
 public:
  EnvGuard() {
    for (auto* name : kNames)
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
  }
  ~EnvGuard() {
    for (auto* name : kNames) ::unsetenv(name);
    for (auto& [n, v] : saved_) ::setenv(n, v.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"XDG_SESSION_TYPE", "WAYLAND_DISPLAY"};
  std::vector<std::pair<const char*, std::string>> saved_;
};

TEST(DrawsOwnTitlebar, ReadsTheEnvironmentAndTreatsInvalidUtf8AsUnset) {
  EnvGuard guard;
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(draws_own_titlebar());

  ::setenv("XDG_SESSION_TYPE", "Wayland", 1);
  EXPECT_TRUE(draws_own_titlebar());

  // Values that are not UTF-8 count as absent, also a display name that would otherwise be non-blank.
  ::setenv("XDG_SESSION_TYPE", "wayland\xff", 1);
  ::setenv("WAYLAND_DISPLAY", "\xc3", 1);
  EXPECT_FALSE(draws_own_titlebar());

  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(draws_own_titlebar());
}

}  // namespace
