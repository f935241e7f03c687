#include "app/privacy.hpp"
#include "commands/privacy.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/settings_manifest.hpp"
#include "platform/base/log.hpp"
#include "shell_fakes.hpp"
#include "test_support.hpp"

using namespace kelvaro;

namespace {
shell::WindowOptions hidden_main() {
  shell::WindowOptions o;
  o.label = "main";
  o.visible = false;
  return o;
}
commands::Context in(const test::TempDir& tmp) {
  commands::Context ctx;
  ctx.app.data_dir = tmp.path();
  return ctx;
}
}  // namespace

TEST(PrivacyGate, AcceptStoresConsentThenShowsMainAndClosesTheGate) {
  test::TempDir tmp;
  test::FakeWindows windows;
  ASSERT_TRUE(windows.create(hidden_main()));
  ASSERT_TRUE(app::open_privacy_window(windows));
  // The consent window's close handler reads the consent again: it must already be stored when the close arrives.
  bool stored_at_close = false;
  windows.on_event = [&](shell::WindowEvent& e) {
    if (e.kind() == shell::WindowEventKind::CloseRequested) {
      stored_at_close = app::get_privacy_accepted(tmp.path()).value_or(false);
    }
  };
  EXPECT_EQ(commands::cmd_is_privacy_accepted(in(tmp), {}), json::OrderedJson(false));
  log::Capture capture;
  ASSERT_TRUE(commands::accept_privacy(tmp.path(), windows));
  EXPECT_TRUE(stored_at_close);
  EXPECT_EQ(commands::cmd_is_privacy_accepted(in(tmp), {}), json::OrderedJson(true));
  auto m = app::load_from_path(app::manifest_path(tmp.path()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->client.privacy_accepted_version, 1u);
  auto calls = windows.calls();
  const std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"show main", "unminimize main", "focus main", "close privacy"}));
  EXPECT_FALSE(windows.exists("privacy"));
  EXPECT_TRUE(windows.state("main")->visible);
  EXPECT_EQ(capture.messages("kelvaro_lib::app::privacy"),
            std::vector<std::string>{"[privacy] consent accepted (policy v1)"});
  // Accepting twice is harmless.
  EXPECT_TRUE(commands::accept_privacy(tmp.path(), windows));
}

TEST(PrivacyGate, AcceptThatCannotBeStoredTouchesNoWindow) {
  test::TempDir tmp;
  test::FakeWindows windows;
  ASSERT_TRUE(windows.create(hidden_main()));
  std::filesystem::create_directory(app::manifest_path(tmp.path()));  // unreadable: a directory in its place
  const auto before = windows.calls();
  EXPECT_FALSE(commands::accept_privacy(tmp.path(), windows));
  EXPECT_EQ(windows.calls(), before);
  EXPECT_FALSE(windows.state("main")->visible);
}

TEST(PrivacyGate, DeclineExitsZero) {
  test::FakeLifecycle lifecycle;
  commands::Context declined;
  declined.app.lifecycle = &lifecycle;
  ASSERT_TRUE(commands::cmd_decline_privacy(declined, {}));
  EXPECT_EQ(lifecycle.exit_status(), 0);
}

// The consent an accept stores is the one the consent window's close handler reads.
TEST(PrivacyGate, CloseAfterAcceptKeepsTheProgramRunning) {
  test::TempDir tmp;
  test::FakeWindows windows;
  ASSERT_TRUE(commands::accept_privacy(tmp.path(), windows));
  test::FakeLifecycle after_accept;
  app::on_privacy_window_closed(tmp.path(), after_accept);
  EXPECT_FALSE(after_accept.exit_status());
}
