// The consent window, and the end of the program when it closes without consent on record.
#include "app/privacy.hpp"

#include <gtest/gtest.h>

#include "app/settings_manifest.hpp"
#include "shell_fakes.hpp"
#include "test_support.hpp"

using namespace kelvaro;

TEST(PrivacyWindow, ConsentWindowProperties) {
  test::FakeWindows windows;
  ASSERT_TRUE(app::open_privacy_window(windows));
  auto s = windows.state("privacy");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->options.path, "/privacy");
  EXPECT_EQ(s->options.title, "Kelvaro \u2014 Privacy Policy");
  EXPECT_EQ(s->options.inner_size, (shell::Size{560, 640}));
  EXPECT_FALSE(s->options.resizable);
  EXPECT_TRUE(s->options.center);
  // A second open shows and focuses the existing window instead of creating another.
  ASSERT_TRUE(app::open_privacy_window(windows));
  const auto calls = windows.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].rfind("create privacy", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
            (std::vector<std::string>{"focus privacy", "show privacy", "focus privacy"}));
}

TEST(PrivacyWindow, CloseWithoutConsentExitsZero) {
  test::TempDir tmp;
  test::FakeLifecycle closed;
  app::on_privacy_window_closed(tmp.path(), closed);
  EXPECT_EQ(closed.exit_status(), 0);

  ASSERT_TRUE(app::modify(app::manifest_path(tmp.path()), [](app::SettingsManifest& m) {
    m.client.privacy_accepted_version = app::kPrivacyPolicyVersion;
  }));
  test::FakeLifecycle after_accept;
  app::on_privacy_window_closed(tmp.path(), after_accept);
  EXPECT_FALSE(after_accept.exit_status());
}
