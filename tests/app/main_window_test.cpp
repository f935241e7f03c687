#include "app/main_window.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "app/privacy.hpp"
#include "app_harness.hpp"

using namespace kelvaro;
using test::AppHarness;
using Strings = std::vector<std::string>;
namespace klog = kelvaro::log;

namespace {

class MainWindow : public ::testing::Test, public AppHarness {
 protected:
  // Closes the main window as the user would and waits for the close handling to end.
  void close_main() {
    ASSERT_TRUE(windows.close("main"));
    ASSERT_TRUE(test::wait_until([&] { return !events.named("close-requested-with-unsynced").empty(); }));
    settle();
  }
  nlohmann::ordered_json close_payload() { return events.named("close-requested-with-unsynced").back().payload; }
  std::string close_text() { return events.named("close-requested-with-unsynced").back().text(); }
};

TEST_F(MainWindow, ShowBringsItForwardAndRefreshesTheTray) {
  create_main(false);
  ASSERT_TRUE(build_tray());
  ASSERT_TRUE(windows.minimize("main"));
  windows.clear_calls();
  app::show_main_window(app);
  EXPECT_EQ(changes("main"), (Strings{"show main", "unminimize main", "focus main"}));
  EXPECT_EQ(show_label(), "Hide Kelvaro");
}

TEST_F(MainWindow, ShowWithoutMainWindowStillRefreshesTheTray) {
  ASSERT_TRUE(build_tray());
  ASSERT_TRUE(tray->set_item_text("show", "stale"));
  app::show_main_window(app);
  EXPECT_EQ(show_label(), "Show Kelvaro");
}

// A second start before consent must not get round the gate: the consent window comes forward (created again when
// it is missing), the main window stays hidden.
TEST(MainWindowSecondStart, BringsForwardTheConsentWindowUntilConsentIsStored) {
  enum class Consent { None, Unreadable, Stored };
  struct Case {
    const char* name;
    Consent consent;
    bool gate_open;
    Strings main_changes;
    Strings privacy_changes;
  };
  const Case cases[] = {
      {"no consent, gate open", Consent::None, true, {}, {"show privacy", "focus privacy"}},
      {"no consent, gate missing", Consent::None, false, {}, {"create privacy", "focus privacy"}},
      {"consent unreadable", Consent::Unreadable, true, {}, {"show privacy", "focus privacy"}},
      {"consent stored", Consent::Stored, false, {"show main", "unminimize main", "focus main"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.create_main(false);
    if (c.gate_open) {
      ASSERT_TRUE(app::open_privacy_window(h.windows));
    }
    const auto path = app::manifest_path(h.tmp.path());
    if (c.consent == Consent::Stored) {
      ASSERT_TRUE(app::modify(path, [](app::SettingsManifest& m) { m.client.privacy_accepted_version = 1; }));
    }
    if (c.consent == Consent::Unreadable) std::filesystem::create_directory(path);
    h.windows.clear_calls();
    app::on_second_start(h.app);
    EXPECT_EQ(h.changes("main"), c.main_changes);
    EXPECT_EQ(h.changes("privacy"), c.privacy_changes);
    EXPECT_EQ(h.windows.state("main")->visible, c.consent == Consent::Stored);
  }
}

TEST_F(MainWindow, CloseRequestReportsPendingDataAndHidesOnlyWhenNothingWaits) {
  struct Case {
    const char* name;
    int pending_slots;
    bool running;
    bool compact;
    bool hidden;
    bool expanded;
  };
  const Case cases[] = {
      {"nothing pending", 0, false, false, true, false},
      {"three slots waiting", 3, false, false, false, false},
      {"three slots waiting, compact", 3, false, true, false, true},
      {"session running", 0, true, false, false, false},
      {"session running, compact", 0, true, true, false, true},
      {"nothing pending, compact", 0, false, true, true, false},
  };
  register_all();
  create_main(true);
  ASSERT_TRUE(build_tray());
  // Slots of another profile and open stubs do not count for nobody signed in (profile 0).
  insert_slot(7, "p", 0);
  insert_slot(0, "p", 2);
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (; stored < c.pending_slots; ++stored) insert_slot(0, "p", 0);
    if (stored > c.pending_slots) {
      ASSERT_TRUE(pool.with_connection([](db::Connection& conn) -> Result<void> {
        auto r = conn.execute("UPDATE time_slots SET synced = 1 WHERE profile_id = 0 AND synced = 0");
        if (!r) return fail(r.error());
        return {};
      }));
      stored = 0;
    }
    timer.tracking.store(c.running);
    store_prefs(false, c.compact);
    ASSERT_TRUE(windows.show("main"));
    app::refresh_tray_show_label(app);
    events.clear();
    windows.clear_calls();

    close_main();

    EXPECT_TRUE(windows.exists("main"));
    EXPECT_EQ(close_text(), "{\"unsynced_count\":" + std::to_string(c.pending_slots) +
                                ",\"timer_running\":" + (c.running ? "true" : "false") + "}");
    EXPECT_EQ(events.named("hid-to-tray").size(), c.hidden ? 1u : 0u);
    EXPECT_EQ(windows.state("main")->visible, !c.hidden);
    EXPECT_EQ(show_label(), c.hidden ? "Show Kelvaro" : "Hide Kelvaro");
    const auto calls = changes("main");
    const bool expanded = std::find(calls.begin(), calls.end(), "set_size main 410x580") != calls.end();
    EXPECT_EQ(expanded, c.expanded);
    EXPECT_EQ(events.named("compact-mode-changed").size(), c.expanded ? 1u : 0u);
  }
}

TEST_F(MainWindow, ExpandOnCloseFailureIsLoggedAndTheRequestGoesOn) {
  register_all();
  create_main(true);
  insert_slot(0, "p", 0);
  store_prefs(false, true);
  windows.fail("main", "geometry refused");
  klog::Capture logs;
  shell::WindowEvent close{"main", shell::WindowEventKind::CloseRequested};
  app::on_window_event(app, close);
  EXPECT_TRUE(close.close_prevented());
  ASSERT_TRUE(test::wait_until([&] { return !events.named("close-requested-with-unsynced").empty(); }));
  EXPECT_EQ(logs.messages("kelvaro_lib"), (Strings{"[compact] expand-on-close failed: geometry refused"}));
  EXPECT_EQ(close_payload()["unsynced_count"], 1);
}

TEST_F(MainWindow, CloseRequestBeforeTheDatabaseIsOpenExits) {
  create_main(true);
  ASSERT_TRUE(windows.close("main"));
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.exit_status().has_value(); }));
  EXPECT_EQ(*lifecycle.exit_status(), 0);
  EXPECT_TRUE(events.named("close-requested-with-unsynced").empty());
}

TEST_F(MainWindow, CloseRequestWithoutTimerStateCountsAsNotRunning) {
  register_pool();
  create_main(true);
  close_main();
  EXPECT_EQ(close_text(), R"({"unsynced_count":0,"timer_running":false})");
  EXPECT_FALSE(windows.state("main")->visible);
}

TEST_F(MainWindow, IdleWindowDestroyedSendsStopOnlyWithoutAnAnswerAndWithoutSession) {
  struct Case {
    const char* name;
    bool answered;
    bool tracking;
    bool stop;
  };
  const Case cases[] = {
      {"answered", true, false, false},
      {"session counted", false, true, false},
      {"closed by the user", false, false, true},
  };
  register_all();
  create_main(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(windows.set_enabled("main", false));
    create_window("idle");
    timer.idle_windows.mark_opened();
    if (c.answered) timer.idle_windows.mark_closed_by_program();
    timer.tracking.store(c.tracking);
    events.clear();
    klog::Capture logs;

    ASSERT_TRUE(windows.destroy("idle"));
    settle();

    EXPECT_TRUE(windows.state("main")->enabled);
    EXPECT_EQ(events.named("idle-active").size(), 1u);
    const auto commands = sent();
    EXPECT_EQ(commands.size(), c.stop ? 1u : 0u);
    if (c.stop) {
      EXPECT_TRUE(test::is_stop(commands[0]));
      EXPECT_EQ(logs.messages("kelvaro_lib"),
                (Strings{"[timer] idle window destroyed without a decision (user/OS close) \u2014 sending Stop "
                         "fallback"}));
    } else {
      EXPECT_TRUE(logs.records().empty());
    }
    timer.idle_windows.mark_closed_by_program();
  }
}

TEST_F(MainWindow, IdleWindowDestroyedBeforeTimerStateOnlyReenables) {
  create_main(true);
  ASSERT_TRUE(windows.set_enabled("main", false));
  create_window("idle");
  ASSERT_TRUE(windows.destroy("idle"));
  settle();
  EXPECT_TRUE(windows.state("main")->enabled);
  EXPECT_TRUE(sent().empty());
}

TEST_F(MainWindow, FocusGainedRunsTheUpdateCheckFocusLostDoesNothing) {
  std::atomic<int> checks{0};
  focus_check = [&](app::AppHandle) -> rt::Task<void> {
    ++checks;
    co_return;
  };
  shell::WindowEvent lost{"main", shell::WindowEventKind::Unfocused};
  app::on_window_event(app, lost, focus_check);
  shell::WindowEvent other{"about", shell::WindowEventKind::Focused};
  app::on_window_event(app, other, focus_check);
  settle();
  EXPECT_EQ(checks.load(), 0);

  shell::WindowEvent gained{"main", shell::WindowEventKind::Focused};
  app::on_window_event(app, gained, focus_check);
  settle();
  EXPECT_EQ(checks.load(), 1);
  // Without a check wired in, focus does nothing.
  app::on_window_event(app, gained);
  settle();
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(MainWindow, PrivacyWindowClosedExitsOnlyWithoutConsent) {
  create_window("privacy", "/privacy");
  ASSERT_TRUE(windows.close("privacy"));
  EXPECT_FALSE(windows.exists("privacy"));  // the close itself goes ahead
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.exit_status().has_value(); }));
  EXPECT_EQ(*lifecycle.exit_status(), 0);
}

TEST_F(MainWindow, PrivacyWindowClosedAfterConsentKeepsRunning) {
  ASSERT_TRUE(app::modify(app::manifest_path(tmp.path()),
                          [](app::SettingsManifest& m) { m.client.privacy_accepted_version = 1; }));
  create_window("privacy", "/privacy");
  ASSERT_TRUE(windows.close("privacy"));
  settle();
  EXPECT_FALSE(windows.exists("privacy"));
  EXPECT_FALSE(lifecycle.exit_status().has_value());
}

}  // namespace
