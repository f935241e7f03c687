#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "app/window_ops.hpp"
#include "app_harness.hpp"

using namespace kelvaro;
using namespace std::chrono_literals;
using test::AppHarness;
using Strings = std::vector<std::string>;
using Kind = shell::TrayItem::Kind;
namespace klog = kelvaro::log;

namespace {

class Tray : public ::testing::Test, public AppHarness {
 protected:
  void choose(const std::string& id) { app::on_tray_menu(app, id); }
};

TEST_F(Tray, MenuAfterStartUp) {
  struct Expected {
    Kind kind;
    const char* id;
    const char* text;
    bool enabled;
    const char* accelerator;
    const char* native_icon;
  };
  const Expected expected[] = {
      {Kind::Plain, "timer_toggle", "Start Timer", true, "", ""},
      {Kind::Plain, "add_note", "Add a note", false, "", ""},
      {Kind::Plain, "show", "Show Kelvaro", true, "", ""},
      {Kind::Separator, "", "", true, "", ""},
      {Kind::Icon, "report_error", "Report an Error", true, "", "Caution"},
      {Kind::Separator, "", "", true, "", ""},
      {Kind::Icon, "about", "About Kelvaro", true, "", "Info"},
      {Kind::Separator, "", "", true, "", ""},
      {Kind::Icon, "preferences", "Preferences\u2026", true, "", "PreferencesGeneral"},
      {Kind::Icon, "check_updates", "Check for Updates\u2026", true, "", "RefreshFreestanding"},
      {Kind::Separator, "", "", true, "", ""},
      {Kind::Icon, "quit", "Quit Kelvaro", true, "", "Remove"},
  };
  create_main(false);
  ASSERT_TRUE(build_tray());
  const auto& items = tray_options->items;
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].kind, expected[i].kind);
    EXPECT_EQ(items[i].id, expected[i].id);
    EXPECT_EQ(items[i].text, expected[i].text);
    EXPECT_EQ(items[i].enabled, expected[i].enabled);
    EXPECT_EQ(items[i].accelerator, expected[i].accelerator);
    EXPECT_EQ(items[i].native_icon, expected[i].native_icon);
  }
  EXPECT_EQ(tray_options->id, "main");
  EXPECT_EQ(tray_options->tooltip, "Kelvaro");
  EXPECT_FALSE(tray_options->icon_rgba.empty());
  EXPECT_TRUE(app.registry->tray_state.has());
  EXPECT_TRUE(app.registry->tray.has());
  EXPECT_EQ(show_label(), "Show Kelvaro");
}

TEST_F(Tray, ShowItemReadsHideTimerWhenMainIsAlreadyVisible) {
  create_main(true);
  ASSERT_TRUE(build_tray());
  EXPECT_EQ(show_label(), "Hide Kelvaro");
}

TEST_F(Tray, WithoutIconTheTrayIsBuiltWithAnErrorLine) {
  klog::Capture logs;
  ASSERT_TRUE(build_tray({}));
  EXPECT_TRUE(tray_options->icon_rgba.empty());
  EXPECT_EQ(logs.messages("kelvaro_lib::tray"),
            (Strings{"[tray] no default window icon \u2014 building tray without icon"}));
}

TEST_F(Tray, BuilderFailureIsReturnedAndNothingIsRegistered) {
  auto r = app::build_tray(app, [](shell::TrayOptions) -> Result<shell::Tray*> { return fail("no indicator"); }, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no indicator");
  EXPECT_FALSE(app.registry->tray_state.has());
  EXPECT_FALSE(app.registry->tray.has());
}

TEST_F(Tray, ShowLabelFollowsTheMainWindow) {
  app::refresh_tray_show_label(app);  // before the tray exists: nothing to do
  ASSERT_TRUE(build_tray());
  app::refresh_tray_show_label(app);
  EXPECT_EQ(show_label(), "Show Kelvaro");  // no main window

  create_main(true);
  app::refresh_tray_show_label(app);
  EXPECT_EQ(show_label(), "Hide Kelvaro");
  ASSERT_TRUE(windows.minimize("main"));
  app::refresh_tray_show_label(app);
  EXPECT_EQ(show_label(), "Show Kelvaro");
  ASSERT_TRUE(windows.unminimize("main"));
  ASSERT_TRUE(windows.hide("main"));
  app::refresh_tray_show_label(app);
  EXPECT_EQ(show_label(), "Show Kelvaro");
  windows.fail("main", "gone");  // visibility unknown
  ASSERT_TRUE(tray->set_item_text("show", "Hide Kelvaro"));
  app::refresh_tray_show_label(app);
  EXPECT_EQ(show_label(), "Show Kelvaro");
}

TEST_F(Tray, ShowItemHidesAFrontWindowAndRestoresOthers) {
  create_main(true);
  ASSERT_TRUE(build_tray());

  choose("show");  // visible, not minimized: hide
  EXPECT_FALSE(windows.state("main")->visible);
  EXPECT_EQ(show_label(), "Show Kelvaro");

  choose("show");  // hidden: shown and focused
  EXPECT_TRUE(windows.state("main")->visible);
  EXPECT_TRUE(windows.state("main")->focused);
  EXPECT_EQ(show_label(), "Hide Kelvaro");

  ASSERT_TRUE(windows.minimize("main"));
  choose("show");  // minimized: restored and focused
  EXPECT_FALSE(windows.state("main")->minimized);
  EXPECT_TRUE(windows.state("main")->focused);
  EXPECT_EQ(show_label(), "Hide Kelvaro");
}

TEST_F(Tray, ShowItemWithoutMainWindowDoesNothing) {
  ASSERT_TRUE(build_tray());
  choose("show");
  EXPECT_TRUE(changes("main").empty());
}

TEST_F(Tray, LeftClickTogglesOnlyAFocusedWindowRightClickDoesNothing) {
  create_main(true);
  ASSERT_TRUE(build_tray());
  // Visible but behind another window: brought to the front instead of hidden.
  ASSERT_TRUE(windows.show("main"));
  ASSERT_TRUE(windows.state("main"));
  ASSERT_TRUE(windows.hide("main"));
  ASSERT_TRUE(windows.show("main"));  // shown without focus
  ASSERT_FALSE(windows.state("main")->focused);
  app::on_tray_icon(app, shell::TrayIconEvent::LeftClick);
  EXPECT_TRUE(windows.state("main")->visible);
  EXPECT_TRUE(windows.state("main")->focused);

  windows.clear_calls();
  app::on_tray_icon(app, shell::TrayIconEvent::Other);
  EXPECT_TRUE(changes("main").empty());

  app::on_tray_icon(app, shell::TrayIconEvent::LeftClick);  // visible, focused: hidden
  EXPECT_FALSE(windows.state("main")->visible);
  EXPECT_EQ(show_label(), "Show Kelvaro");

  app::on_tray_icon(app, shell::TrayIconEvent::LeftClick);  // hidden: shown again
  EXPECT_TRUE(windows.state("main")->visible);
  EXPECT_EQ(show_label(), "Hide Kelvaro");
}

TEST_F(Tray, IconHandlerIsWiredIntoTheTray) {
  create_main(false);
  ASSERT_TRUE(build_tray());
  tray_options->on_icon(shell::TrayIconEvent::LeftClick);
  EXPECT_TRUE(windows.state("main")->visible);
  tray_options->on_menu("show");
  EXPECT_FALSE(windows.state("main")->visible);
}

TEST_F(Tray, ToggleStartsOrStops) {
  struct Case {
    const char* name;
    bool tracking;
    bool on_break;
    std::optional<std::string> current;
    std::vector<std::pair<std::string, int>> slots;  // (project, synced), oldest first, for nobody signed in
    std::optional<std::string> start;                // expected Start project; none: Stop or nothing
    bool stop;
  };
  const Case cases[] = {
      {"session running: Stop, no lookup", true, false, "P", {}, std::nullopt, true},
      {"current project", false, false, "P", {{"Q", 0}}, "P", false},
      {"not a UUID, sent as stored", false, false, "last-one", {}, "last-one", false},
      {"newest finished slot", false, false, std::nullopt, {{"OLD", 1}, {"NEW", 0}, {"OPEN", 2}}, "NEW", false},
      {"no project, no slots: nothing", false, false, std::nullopt, {}, std::nullopt, false},
      // A Start during a break is ignored by the timer; the item stops the break, as the page's Stop does.
      {"during a break: Stop", false, true, "P", {}, std::nullopt, true},
  };
  register_all();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool.with_connection([](db::Connection& conn) -> Result<void> {
      auto r = conn.execute("DELETE FROM time_slots");
      if (!r) return fail(r.error());
      return {};
    }));
    for (const auto& [project, synced] : c.slots) insert_slot(0, project, synced);
    insert_slot(9, "OTHER PROFILE", 0);
    timer.tracking.store(c.tracking);
    timer.on_break.store(c.on_break);
    timer.current_project.set(c.current);

    choose("timer_toggle");
    settle();

    const auto commands = sent();
    if (!c.start && !c.stop) {
      EXPECT_TRUE(commands.empty());
      continue;
    }
    ASSERT_EQ(commands.size(), 1u);
    if (c.stop) {
      EXPECT_TRUE(test::is_stop(commands[0]));
    } else {
      EXPECT_EQ(test::start_project(commands[0]), c.start);
    }
  }
}

TEST_F(Tray, ToggleWithoutSharedStateDoesNothing) {
  choose("timer_toggle");  // no TimerState
  register_timer();
  timer.current_project.set("P");
  choose("timer_toggle");  // no pool
  settle();
  EXPECT_TRUE(sent().empty());
}

TEST_F(Tray, AddNoteOpensTheNotesWindowOnlyDuringASession) {
  register_all();
  timer.current_project.set("P");
  choose("add_note");  // no session
  settle();
  EXPECT_FALSE(windows.exists("notes"));

  timer.tracking.store(true);
  timer.current_project.set(std::nullopt);
  choose("add_note");  // no project
  settle();
  EXPECT_FALSE(windows.exists("notes"));

  timer.current_project.set("P");
  choose("add_note");
  settle();
  ASSERT_TRUE(windows.exists("notes"));
  EXPECT_EQ(windows.state("notes")->options.path, "/notes?project_id=P");
}

TEST_F(Tray, AddNoteFailureIsLogged) {
  register_all();
  timer.tracking.store(true);
  timer.current_project.set("P");
  windows.fail("notes", "no display");
  klog::Capture logs;
  choose("add_note");
  settle();
  ASSERT_FALSE(logs.records().empty());
  EXPECT_EQ(logs.records().back().level, klog::Level::Error);
  EXPECT_EQ(logs.records().back().message, "[notes] failed to open from tray: no display");
}

TEST_F(Tray, WindowItemsOpenTheirWindowsAndLogFailures) {
  struct Case {
    const char* item;
    const char* label;
    const char* target;
    const char* failure;
  };
  const Case cases[] = {
      {"report_error", "report", "kelvaro_lib::report::commands", "[report] failed to open report window: boom"},
      {"about", "about", "kelvaro_lib::tray", "[about] failed to open about window: boom"},
      {"preferences", "preferences", "kelvaro_lib::tray", "[prefs] failed to open preferences window: boom"},
      {"check_updates", "updates", "kelvaro_lib::tray", "[updater] failed to open updates window: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    choose(c.item);
    settle();
    EXPECT_TRUE(windows.exists(c.label));

    ASSERT_TRUE(windows.destroy(c.label));
    windows.fail(c.label, "boom");
    klog::Capture logs;
    choose(c.item);
    settle();
    std::vector<klog::Record> errors;
    for (auto& r : logs.records())
      if (r.level == klog::Level::Error) errors.push_back(r);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, c.target);
    EXPECT_EQ(errors[0].message, c.failure);
    windows.fail(c.label, std::nullopt);
  }
}

TEST_F(Tray, UnknownItemDoesNothing) {
  register_all();
  create_main(true);
  windows.clear_calls();
  choose("Quit");
  choose("");
  settle();
  EXPECT_TRUE(windows.calls().empty());
  EXPECT_FALSE(lifecycle.exit_status());
  EXPECT_TRUE(sent().empty());
}

TEST_F(Tray, QuitBeforeTimerStateExitsAtOnce) {
  choose("quit");
  ASSERT_TRUE(lifecycle.exit_status());
  EXPECT_EQ(*lifecycle.exit_status(), 0);
}

TEST_F(Tray, QuitWithNothingRunningExitsWithoutStop) {
  register_all();
  choose("quit");
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.exit_status().has_value(); }));
  EXPECT_EQ(*lifecycle.exit_status(), 0);
  EXPECT_TRUE(sent().empty());
}

// Quit during a session or a break waits for the confirmation of its own Stop, not one an earlier Stop left.
TEST_F(Tray, QuitWaitsForTheConfirmationOfItsOwnStop) {
  struct Case {
    const char* name;
    bool tracking, on_break, earlier_confirmation;
  };
  const Case cases[] = {
      {"during a session", true, false, false},
      {"during a break", false, true, false},
      {"after an earlier confirmed Stop", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.register_all();
    h.timer.tracking.store(c.tracking);
    h.timer.on_break.store(c.on_break);
    if (c.earlier_confirmation) h.timer.stop_done->notify_waiters();  // nobody waited for it

    h.runtime.spawn(app::tray_quit_task(h.app, h.timer, 60s));
    auto cmd = h.next_sent();
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(test::is_stop(*cmd));
    EXPECT_FALSE(test::wait_until([&] { return h.lifecycle.exit_status().has_value(); }, 200ms));

    h.timer.stop_done->notify_waiters();  // the timer carried out this Stop
    ASSERT_TRUE(test::wait_until([&] { return h.lifecycle.exit_status().has_value(); }));
    EXPECT_EQ(*h.lifecycle.exit_status(), 0);
  }
}

TEST_F(Tray, QuitExitsWhenTheTimerNeverConfirms) {
  register_all();
  timer.tracking.store(true);
  runtime.spawn(app::tray_quit_task(app, timer, 50ms));
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.exit_status().has_value(); }));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Tray, QuitExitsWhenTheQueueStaysFull) {
  register_all();
  timer.tracking.store(true);
  while (timer.command_tx.try_send(timer::Break{})) {
  }
  runtime.spawn(app::tray_quit_task(app, timer, 50ms));
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.exit_status().has_value(); }));
  EXPECT_EQ(*lifecycle.exit_status(), 0);
}

TEST_F(Tray, QuitFromTheMenuSendsStopDuringABreak) {
  register_all();
  timer.on_break.store(true);
  choose("quit");
  auto cmd = next_sent();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(test::is_stop(*cmd));
  timer.stop_done->notify_waiters();
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.exit_status().has_value(); }));
}

TEST_F(Tray, StatusUpdatesApplyOnlyChanges) {
  ASSERT_TRUE(build_tray());
  auto toggle = [&] { return tray->item("timer_toggle")->text; };
  auto note_enabled = [&] { return tray->item("add_note")->enabled; };

  ASSERT_TRUE(app::update_tray_status(app, true, "00:12:05"));
  EXPECT_EQ(toggle(), "Stop Timer");
  EXPECT_TRUE(note_enabled());
  EXPECT_EQ(tray->tooltip(), "Kelvaro \u2014 00:12:05");

  // The same status again touches nothing (a change made behind its back stays).
  ASSERT_TRUE(tray->set_item_text("timer_toggle", "marker"));
  ASSERT_TRUE(app::update_tray_status(app, true, "00:12:05"));
  EXPECT_EQ(toggle(), "marker");

  ASSERT_TRUE(app::update_tray_status(app, true, "00:12:06"));
  EXPECT_EQ(toggle(), "Stop Timer");
  EXPECT_EQ(tray->tooltip(), "Kelvaro \u2014 00:12:06");

  ASSERT_TRUE(app::update_tray_status(app, false, "00:12:06"));
  EXPECT_EQ(toggle(), "Start Timer");
  EXPECT_FALSE(note_enabled());
  EXPECT_EQ(tray->tooltip(), "Kelvaro");

  // Not running: the time is not shown, so another time is no change.
  ASSERT_TRUE(tray->set_item_text("timer_toggle", "marker"));
  ASSERT_TRUE(app::update_tray_status(app, false, "anything"));
  EXPECT_EQ(toggle(), "marker");

  ASSERT_TRUE(app::update_tray_status(app, true, ""));
  EXPECT_EQ(tray->tooltip(), "Kelvaro \u2014 ");
}

TEST_F(Tray, DuringABreakTheTimerItemReadsStop) {
  register_all();
  ASSERT_TRUE(build_tray());
  auto toggle = [&] { return tray->item("timer_toggle")->text; };
  ASSERT_TRUE(app::update_tray_status(app, true, "00:12:05"));
  timer.on_break.store(true);
  ASSERT_TRUE(app::update_tray_status(app, false, "00:12:05"));
  EXPECT_EQ(toggle(), "Stop Timer");
  EXPECT_FALSE(tray->item("add_note")->enabled);
  EXPECT_EQ(tray->tooltip(), "Kelvaro");
  // The break ends with the session stopped: the same report now offers Start.
  timer.on_break.store(false);
  ASSERT_TRUE(app::update_tray_status(app, false, "00:12:05"));
  EXPECT_EQ(toggle(), "Start Timer");
}

TEST_F(Tray, StatusUpdateFailureIsReportedAndRetriedByTheSameStatus) {
  // A tray whose menu lacks the timer item: setting its text fails.
  ASSERT_TRUE(app::build_tray(app,
                              [this](shell::TrayOptions) -> Result<shell::Tray*> {
                                tray = std::make_unique<test::FakeTray>();
                                return tray.get();
                              },
                              {}));
  auto r = app::update_tray_status(app, true, "1:00");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tray menu item not found: timer_toggle");
  EXPECT_EQ(tray->tooltip(), "");
  // Nothing was applied, so the same status is tried again rather than taken as already shown.
  r = app::update_tray_status(app, true, "1:00");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tray menu item not found: timer_toggle");
}

}  // namespace
