#include "app/window_ops.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app_harness.hpp"

using namespace kelvaro;
using app::DockIconMode;
using test::AppHarness;
using Strings = std::vector<std::string>;
namespace klog = kelvaro::log;

namespace {

class WindowOps : public ::testing::Test, public AppHarness {
 protected:
  void damage_prefs() { std::ofstream(app::manifest_path(tmp.path()), std::ios::binary) << "\xff\xfe not text"; }
  bool on_top() { return windows.state("main")->options.always_on_top; }
};

TEST_F(WindowOps, ReenableMainRestoresOnTopFromPreferences) {
  struct Case {
    bool always_on_top, compact, damaged, expect_on_top;
  };
  const Case cases[] = {
      {false, false, false, false},
      {true, false, false, true},
      {false, true, false, true},
      {true, true, true, false},  // unreadable preferences: not on top
  };
  create_main(true);
  for (const auto& c : cases) {
    store_prefs(c.always_on_top, c.compact);
    if (c.damaged) damage_prefs();
    ASSERT_TRUE(windows.set_enabled("main", false));
    ASSERT_TRUE(windows.set_always_on_top("main", !c.expect_on_top));
    events.clear();
    app::reenable_main_after_idle(app);
    EXPECT_TRUE(windows.state("main")->enabled);
    EXPECT_EQ(on_top(), c.expect_on_top) << c.always_on_top << c.compact << c.damaged;
    EXPECT_EQ(events.emitted(), (std::vector<test::FakeEventSink::Emitted>{{"main", "idle-active", false}}));
  }
}

TEST_F(WindowOps, ReenableWithoutMainWindowOnlyEmits) {
  app::reenable_main_after_idle(app);
  EXPECT_EQ(events.named("idle-active").size(), 1u);
  EXPECT_TRUE(windows.calls().empty());
}

TEST_F(WindowOps, CloseIdleCountsTheCloseAsTheProgramsSoNoStopFollows) {
  register_all();
  create_main(true);
  ASSERT_TRUE(windows.set_enabled("main", false));
  create_window("idle", "/idle?idle_secs=300&reason=PROMPT");
  timer.idle_windows.mark_opened();
  klog::Capture logs;

  app::close_idle_and_enable_main(app);

  EXPECT_FALSE(windows.exists("idle"));
  EXPECT_EQ(timer.idle_windows.closed(), timer.idle_windows.opened());
  EXPECT_TRUE(windows.state("main")->enabled);
  EXPECT_TRUE(windows.state("main")->focused);
  settle();
  EXPECT_TRUE(sent().empty());
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("Stop fallback"), std::string::npos);
  // Here, through the re-enable, and through the destroyed window's own re-enable.
  EXPECT_EQ(events.named("idle-active").size(), 3u);
}

TEST_F(WindowOps, CompactAndNormalLayouts) {
  create_main(true);
  store_prefs(true, true);
  windows.clear_calls();

  ASSERT_TRUE(app::apply_compact_mode(app, true));
  EXPECT_EQ(changes("main"), (Strings{"set_min_size main 320x132", "set_max_size main 320x132", "set_size main 320x132",
                                      "set_resizable main false", "set_always_on_top main true"}));
  EXPECT_EQ(events.named("compact-mode-changed").back().payload, true);

  windows.clear_calls();
  ASSERT_TRUE(app::apply_compact_mode(app, false));
  EXPECT_EQ(changes("main"), (Strings{"set_min_size main 300x300", "set_max_size main 410x580", "set_size main 410x580",
                                      "set_resizable main true", "set_always_on_top main true"}));
  EXPECT_EQ(events.named("compact-mode-changed").back().payload, false);

  // Normal layout without a stored always-on-top: off.
  store_prefs(false, true);
  ASSERT_TRUE(app::apply_compact_mode(app, false));
  EXPECT_FALSE(on_top());
}

TEST_F(WindowOps, CompactModeFailuresAndMissingWindow) {
  // No main window: success, nothing changes, no event.
  EXPECT_TRUE(app::apply_compact_mode(app, true));
  EXPECT_TRUE(events.emitted().empty());

  create_main(true);
  windows.fail("main", "size refused");
  windows.clear_calls();
  auto r = app::apply_compact_mode(app, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "size refused");
  EXPECT_EQ(changes("main"), (Strings{"set_min_size main 320x132"}));
  EXPECT_TRUE(events.named("compact-mode-changed").empty());
}

TEST_F(WindowOps, DockModeSetsTrayVisibility) {
  app::apply_dock_icon_mode(app, DockIconMode::DockOnly);  // no tray yet: nothing happens
  ASSERT_TRUE(build_tray());
  const std::pair<DockIconMode, bool> cases[] = {{DockIconMode::DockOnly, false},
                                                 {DockIconMode::MenuBarOnly, true},
                                                 {DockIconMode::DockOnly, false},
                                                 {DockIconMode::DockAndMenuBar, true}};
  for (auto [mode, visible] : cases) {
    app::apply_dock_icon_mode(app, mode);
    EXPECT_EQ(tray->visible(), visible) << app::dock_icon_mode_text(mode);
  }

  klog::Capture logs;
  tray->fail_visibility("no host");
  app::apply_dock_icon_mode(app, DockIconMode::DockOnly);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, klog::Level::Warn);
  EXPECT_EQ(logs.records()[0].message, "[prefs] tray set_visible(false) failed: no host");
}

TEST_F(WindowOps, AuxiliaryWindowsOpenOnceThenComeForward) {
  struct Case {
    Result<void> (*open)(const app::AppHandle&);
    std::string label, path, title;
    shell::Size size;
  };
  const Case cases[] = {
      {app::open_report_window, "report", "/report-error", "Report an Error", {540, 540}},
      {app::open_about_window, "about", "/about?version=1.0.33", "About Kelvaro", {420, 560}},
      {app::open_preferences_window, "preferences", "/preferences?os=other", "Preferences", {540, 530}},
      {app::open_check_updates_window, "updates", "/check-updates", "Check for Updates", {380, 420}},
  };
  for (const auto& c : cases) {
    klog::Capture logs;
    ASSERT_TRUE(c.open(app));
    auto s = windows.state(c.label);
    ASSERT_TRUE(s) << c.label;
    EXPECT_EQ(s->options.path, c.path);
    EXPECT_EQ(s->options.title, c.title);
    EXPECT_EQ(s->options.inner_size, c.size);
    EXPECT_FALSE(s->options.resizable);
    EXPECT_TRUE(s->options.center);
    EXPECT_TRUE(s->focused);
    EXPECT_EQ(logs.messages(c.label == "report" ? "kelvaro_lib::report::commands" : "kelvaro_lib::app::commands"),
              (Strings{"[window] creating '" + c.label + "' webview"}));

    // Again while it is open: shown and focused, not built twice, nothing logged.
    logs.clear();
    ASSERT_TRUE(windows.hide(c.label));
    windows.clear_calls();
    ASSERT_TRUE(c.open(app));
    EXPECT_EQ(changes(c.label), (Strings{"show " + c.label, "focus " + c.label}));
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST_F(WindowOps, AuxiliaryWindowBuildFailureIsTheError) {
  windows.fail("about", "cannot build");
  auto r = app::open_about_window(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot build");
  EXPECT_FALSE(windows.exists("about"));
}

TEST_F(WindowOps, NotesWindowKeepsItsPageForTheSameProject) {
  ASSERT_TRUE(app::open_notes_window(app, "A"));
  auto s = windows.state("notes");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->options.path, "/notes?project_id=A");
  EXPECT_EQ(s->options.title, "Add Work Notes");
  EXPECT_EQ(s->options.inner_size, (shell::Size{460, 330}));
  EXPECT_FALSE(s->options.resizable);
  EXPECT_TRUE(s->options.center);

  windows.clear_calls();
  ASSERT_TRUE(app::open_notes_window(app, "A"));
  EXPECT_EQ(changes("notes"), (Strings{"show notes", "focus notes"}));

  windows.clear_calls();
  ASSERT_TRUE(app::open_notes_window(app, "B"));
  EXPECT_EQ(changes("notes"), (Strings{"navigate notes /notes?project_id=B", "show notes", "focus notes"}));
}

TEST_F(WindowOps, NotesWindowEncodesTheProjectId) {
  // Neither "&" nor "#" can cut the id short or add to the address; the encoded id matches on reopening.
  ASSERT_TRUE(app::open_notes_window(app, "a&b#c"));
  EXPECT_EQ(windows.state("notes")->options.path, "/notes?project_id=a%26b%23c");
  windows.clear_calls();
  ASSERT_TRUE(app::open_notes_window(app, "a&b#c"));
  EXPECT_EQ(changes("notes"), (Strings{"show notes", "focus notes"}));

  // A UUID goes in unchanged.
  const std::string id = "0b8a0c2e-3c1f-4f7e-9a53-1d2f3e4a5b6c";
  ASSERT_TRUE(app::open_notes_window(app, id));
  EXPECT_EQ(windows.state("notes")->options.path, "/notes?project_id=" + id);
}

TEST_F(WindowOps, NotesWindowComparesTheShownProjectDecoded) {
  struct Case {
    const char* shown;  // the address the page reports
    const char* project;
    bool reloads;
  };
  for (const Case& c :
       {Case{"/notes?project_id=a%2db", "a-b", false}, Case{"/notes?project_id=a%2Db&x=1", "a-b", false},
        Case{"/notes?project_id=a%26b", "a&b", false}, Case{"/notes?project_id=a%20b", "a b", false},
        Case{"/notes?project_id=a%2", "a%2", false}, Case{"/notes?project_id=a%26b", "a", true},
        Case{"/notes", "a", true}}) {
    SCOPED_TRACE(c.shown);
    ASSERT_TRUE(app::open_notes_window(app, "first"));
    ASSERT_TRUE(windows.navigate("notes", c.shown));
    windows.clear_calls();
    ASSERT_TRUE(app::open_notes_window(app, c.project));
    const auto calls = changes("notes");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("navigate notes", 0) == 0, c.reloads) << calls.front();
  }
}

TEST_F(WindowOps, NotesWindowBuildFailure) {
  windows.fail("notes", "no display");
  auto r = app::open_notes_window(app, "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no display");
}

}  // namespace
