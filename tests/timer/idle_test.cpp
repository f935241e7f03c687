// Idle time and sleep in the timer actor, on a test clock: the threshold in each keep-idle mode, the idle window's
// life (opening at the user's return, the 15 s confirmation, closing), the three answers, sleep gaps, and what is
// stored of an idle span.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/uuid.hpp"
#include "timer/actor.hpp"
#include "timer/idle_window.hpp"
#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

using timer::IdleWindowReady;
using timer::IdleWindowReason;
using timer::KeepIdleTime;
using timer::ResumeAfterIdle;
using timer::Start;
using timer::Stop;

struct IdleRow {
  std::int64_t time_slot_id = 0;
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_secs = 0;
  std::int64_t synced = -1;
  std::string client_idle_id;
};

std::vector<IdleRow> idle_rows(TimerHarness& h) {
  auto conn = h.pool.acquire().value();
  return conn
      ->query("SELECT * FROM idle_periods ORDER BY id",
              [](const db::Row& r) -> Result<IdleRow> {
                IdleRow row;
                row.time_slot_id = r.i64("time_slot_id");
                row.started_at = r.text("started_at");
                row.ended_at = r.text("ended_at");
                row.duration_secs = r.i64("duration_secs");
                row.synced = r.i64("synced");
                row.client_idle_id = r.opt_text("client_idle_id").value_or("");
                if (r.error()) return kelvaro::fail(*r.error());
                return row;
              })
      .value();
}

// Tail of the audit trail.
std::vector<std::string> last_audit(const TimerHarness& h, std::size_t n) {
  const auto all = h.audit();
  if (all.size() <= n) return all;
  return {all.end() - static_cast<std::ptrdiff_t>(n), all.end()};
}

bool notified(const TimerHarness& h, std::string_view body) {
  for (const auto& n : h.notifier.shown()) {
    if (n.body == body && n.title == "Kelvaro") return true;
  }
  return false;
}

// A main window, and the shell's handling of an idle window that goes away: the fallback Stop when the user closed
// it with an answer outstanding.
struct WindowWatch {
  explicit WindowWatch(TimerHarness& h) {
    shell::WindowOptions main;
    main.label = "main";
    (void)h.windows.create(main);
    h.windows.on_event = [this, &h](shell::WindowEvent& e) {
      if (e.kind() == shell::WindowEventKind::Destroyed && e.label() == "idle" &&
          h.idle_windows.closed() < h.idle_windows.opened() && !h.tracking.load()) {
        ++fallback_stops;
      }
    };
  }
  int fallback_stops = 0;
};

// 09:00:00 start on "p", input until 09:01:00, then nobody: the default 300 s threshold pauses at 09:06:00 with the
// span starting at the last input.
std::int64_t pause_at_prompt(TimerHarness& h) {
  h.command(Start{"p"});
  const std::int64_t stub = h.current_slot.get().value();
  h.run(60);
  h.user_present = false;
  h.run(300);
  EXPECT_FALSE(h.tracking.load());
  EXPECT_TRUE(h.actor().session().idle_window_opened);
  return stub;
}

// One second with input.
void return_to_keyboard(TimerHarness& h) {
  h.clock->advance(1s);
  h.input();
  h.actor().on_tick(h.clock->utc_now());
}

void add_screenshot(TimerHarness& h, std::int64_t slot, const std::string& taken_at, const std::string& path,
                    int synced = 0) {
  h.exec("INSERT INTO screenshots (time_slot_id, file_path, taken_at, synced) VALUES (" + std::to_string(slot) + ", '" +
         path + "', '" + taken_at + "', " + std::to_string(synced) + ")");
}

std::int64_t screenshot_synced(TimerHarness& h, const std::string& path) {
  auto conn = h.pool.acquire().value();
  const auto v = conn->query(
                         "SELECT synced FROM screenshots WHERE file_path = ?",
                         [](const db::Row& r) -> Result<std::int64_t> { return r.i64("synced"); }, path)
                     .value();
  return v.empty() ? -1 : v[0];
}

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "jpeg";
}

// ---- the threshold -------------------------------------------------------------------------------------------------

struct ThresholdCase {
  const char* name;
  IdleKeepMode mode;
  bool input_counted;  // the slot has active seconds
  std::optional<IdleWindowReason> pause;
  const char* audit;
};

class IdleThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(IdleThreshold, PausesAtTheLastInputOrKeepsTheTime) {
  const auto& c = GetParam();
  TimerHarness h;
  h.settings.with([&](TrackingSettings& s) { s.keep_idle_mode = c.mode; });
  h.command(Start{"p"});
  const std::int64_t stub = h.current_slot.get().value();
  h.run(60, [&](int) {
    if (c.input_counted) h.activity.active_seconds->fetch_add(1);
  });
  // A shot taken while nobody was there, and one from before.
  touch(h.screens_dir() / "before.jpg");
  touch(h.screens_dir() / "during.jpg");
  add_screenshot(h, stub, "2026-01-05T09:00:30.000+00:00", (h.screens_dir() / "before.jpg").string());
  add_screenshot(h, stub, "2026-01-05T09:03:00.500+00:00", (h.screens_dir() / "during.jpg").string());

  h.user_present = false;
  h.run(299);
  EXPECT_TRUE(h.tracking.load());  // 299 s without input
  h.run(1);
  EXPECT_EQ(h.audit().back(), c.audit);

  const auto& s = h.actor().session();
  if (c.pause) {
    EXPECT_FALSE(h.tracking.load());
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(s.idle_window_opened);
    EXPECT_EQ(s.idle_reason, *c.pause);
    EXPECT_EQ(s.idle_started_at, at("2026-01-05T09:01:00Z"));
    EXPECT_FALSE(h.current_slot.get().has_value());
    EXPECT_FALSE(h.activity.fast_poll->load());
    EXPECT_TRUE(h.activity.input_wanted->get());  // the member's return is watched for
    const auto tick = h.events.named("timer-tick").back().payload;
    EXPECT_EQ(tick["total_secs"], 60);
    EXPECT_EQ(tick["is_running"], false);
    EXPECT_TRUE(tick["project_id"].is_null());
    // The window waits for the user to come back; the open stub is left as it was.
    EXPECT_FALSE(h.windows.exists("idle"));
    EXPECT_EQ(h.rows("synced = 2").size(), 1u);
    EXPECT_EQ(screenshot_synced(h, (h.screens_dir() / "during.jpg").string()), 3);
    EXPECT_FALSE(std::filesystem::exists(h.screens_dir() / "during.jpg"));
  } else {
    EXPECT_TRUE(h.tracking.load());
    EXPECT_TRUE(notified(h, "Your organization keeps idle time as work"));
    EXPECT_EQ(screenshot_synced(h, (h.screens_dir() / "during.jpg").string()), 0);
  }
  EXPECT_EQ(screenshot_synced(h, (h.screens_dir() / "before.jpg").string()), 0);
  EXPECT_TRUE(std::filesystem::exists(h.screens_dir() / "before.jpg"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IdleThreshold,
    ::testing::Values(ThresholdCase{"PromptWithInput", IdleKeepMode::Prompt, true, IdleWindowReason::Prompt,
                                    "IDLE_DETECTED threshold=300s idle=300s mode=PROMPT active_seconds=60"},
                      ThresholdCase{"PromptWithout", IdleKeepMode::Prompt, false, IdleWindowReason::Prompt,
                                    "IDLE_DETECTED threshold=300s idle=300s mode=PROMPT active_seconds=0"},
                      ThresholdCase{"NeverWithInput", IdleKeepMode::Never, true, IdleWindowReason::AutoDiscarded,
                                    "IDLE_DETECTED threshold=300s idle=300s mode=NEVER active_seconds=60"},
                      ThresholdCase{"NeverWithout", IdleKeepMode::Never, false, IdleWindowReason::AutoDiscarded,
                                    "IDLE_DETECTED threshold=300s idle=300s mode=NEVER active_seconds=0"},
                      ThresholdCase{"AlwaysWithInput", IdleKeepMode::Always, true, std::nullopt,
                                    "IDLE_DETECTED threshold=300s idle=300s mode=ALWAYS active_seconds=60"},
                      ThresholdCase{"AlwaysWithout", IdleKeepMode::Always, false, IdleWindowReason::AutoKept,
                                    "IDLE_DETECTED threshold=300s idle=300s mode=ALWAYS active_seconds=0"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(IdleAlways, KeepsOncePerThresholdUntilASlotWithoutWorkPauses) {
  TimerHarness h;
  h.settings.with([](TrackingSettings& s) {
    s.keep_idle_mode = IdleKeepMode::Always;
    s.idle_timeout_seconds = 120;
  });
  h.command(Start{"p"});
  h.run(60, [&](int) { h.activity.active_seconds->fetch_add(1); });
  h.user_present = false;
  // Kept at 09:03, 09:05, 09:07 and 09:09; the rollover at 09:10 starts a slot without work, which pauses at 09:11.
  h.run(9 * 60);
  EXPECT_TRUE(h.tracking.load());
  h.run(60);
  EXPECT_FALSE(h.tracking.load());
  EXPECT_EQ(h.actor().session().idle_reason, IdleWindowReason::AutoKept);
  const auto audit = h.audit();
  EXPECT_EQ(std::count_if(audit.begin(), audit.end(),
                          [](const std::string& a) { return a.rfind("IDLE_DETECTED threshold=120s", 0) == 0; }),
            5);
  EXPECT_EQ(audit.back(), "IDLE_DETECTED threshold=120s idle=120s mode=ALWAYS active_seconds=0");
  int notices = 0;
  for (const auto& n : h.notifier.shown()) notices += n.body == "Your organization keeps idle time as work";
  EXPECT_EQ(notices, 4);
  // The kept time is work: the first slot is a full 600 s.
  EXPECT_EQ(h.rows("synced = 0").at(0).duration_secs, 600);

  // A pause of this mode may be kept.
  h.command(KeepIdleTime{});
  EXPECT_TRUE(h.tracking.load());
}

TEST(IdleThresholdOff, NoPauseWithoutIdleDetection) {
  TimerHarness h;
  h.settings.with([](TrackingSettings& s) { s.idle_detection_enabled = false; });
  h.command(Start{"p"});
  h.user_present = false;
  h.run(900);
  EXPECT_TRUE(h.tracking.load());
  EXPECT_EQ(h.rows("synced = 0").size(), 1u);
}

// ---- the answers -------------------------------------------------------------------------------------------------

struct KeepLimitCase {
  const char* name;
  int secs_after_idle_start;
  bool kept;
};

class IdleKeepLimit : public ::testing::TestWithParam<KeepLimitCase> {};

TEST_P(IdleKeepLimit, KeepsUpToAnHourAndStopsBeyond) {
  const auto& c = GetParam();
  TimerHarness h;
  const std::int64_t stub = pause_at_prompt(h);
  h.run(c.secs_after_idle_start - 300);
  h.command(KeepIdleTime{});

  if (c.kept) {
    EXPECT_TRUE(h.tracking.load());
    EXPECT_EQ(h.current_slot.get(), stub);
    EXPECT_TRUE(h.activity.fast_poll->load());
    EXPECT_TRUE(h.activity.input_wanted->get());
    EXPECT_EQ(last_audit(h, 2), (std::vector<std::string>{"IDLE_ANSWER decision=KEEP idle_duration=3600s "
                                                          "response_latency=0s",
                                                          "START_TRACKING by [IDLE]"}));
    EXPECT_TRUE(notified(h, "Idle time has been kept as work time"));
    EXPECT_EQ(h.reenabled.load(), 1);
    const auto tick = h.events.named("timer-tick").back().payload;
    EXPECT_EQ(tick["is_running"], true);
    EXPECT_EQ(tick["total_secs"], 3660);
    // The kept span is work of the same chunk, cut into 600 s slots one tick after another and marked as carried
    // over up to the moment of the keep.
    h.user_present = true;
    h.run(7);
    const auto rows = h.rows("synced = 0");
    ASSERT_EQ(rows.size(), 6u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].duration_secs, 600);
      EXPECT_EQ(rows[i].closed_reason, "CARRIED_OVER");
    }
    EXPECT_EQ(rows[0].started_at, "2026-01-05T09:00:00Z");
    EXPECT_EQ(h.rows("synced = 2").at(0).started_at, "2026-01-05T10:00:00Z");
    EXPECT_TRUE(idle_rows(h).empty());
  } else {
    EXPECT_FALSE(h.tracking.load());
    EXPECT_FALSE(h.actor().session().idle_window_opened);
    EXPECT_TRUE(
        notified(h, "You were away for over an hour — that time cannot be kept as work, so the timer was stopped."));
    EXPECT_EQ(last_audit(h, 2), (std::vector<std::string>{"IDLE_ANSWER decision=STOP idle_duration=3601s "
                                                          "response_latency=0s",
                                                          "STOP_TRACKING by [IDLE]"}));
    const auto rows = h.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].duration_secs, 60);
    EXPECT_EQ(rows[0].synced, 0);
    const auto idle = idle_rows(h);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].time_slot_id, stub);
    EXPECT_EQ(idle[0].started_at, "2026-01-05T09:01:00Z");
    EXPECT_EQ(idle[0].ended_at, "2026-01-05T10:01:01Z");
    EXPECT_EQ(idle[0].duration_secs, 3601);
    EXPECT_EQ(h.stop_done.load(), 1);
    EXPECT_FALSE(h.current_project.get().has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, IdleKeepLimit,
                         ::testing::Values(KeepLimitCase{"AtTheHour", 3600, true},
                                           KeepLimitCase{"PastTheHour", 3601, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(IdleAnswers, DiscardOnlyPausesRefuseKeep) {
  TimerHarness h;
  h.settings.with([](TrackingSettings& s) { s.keep_idle_mode = IdleKeepMode::Never; });
  pause_at_prompt(h);
  h.command(KeepIdleTime{});
  EXPECT_FALSE(h.tracking.load());
  EXPECT_TRUE(h.actor().session().idle_window_opened);
  EXPECT_TRUE(h.logged(log::Level::Warn,
                       "[timer] rejecting KeepIdleTime — idle reason AutoDiscarded is discard-only (idle/sleep must "
                       "never become WORK)"));
}

struct RefusedKeepCase {
  const char* name;
  IdleKeepMode mode;
  bool sleep_with_prompt_up;  // the lid closed while the prompt was shown: the span holds sleep
  const char* path;           // the prompt shown again
};

class IdleRefusedKeep : public ::testing::TestWithParam<RefusedKeepCase> {};

// The page closes the prompt before it sends the keep; a refused keep must not leave a pause nobody can see or end.
TEST_P(IdleRefusedKeep, PromptComesBackAtTheNextInput) {
  const auto& c = GetParam();
  TimerHarness h;
  WindowWatch watch(h);
  h.settings.with([&](TrackingSettings& s) { s.keep_idle_mode = c.mode; });
  const std::int64_t stub = pause_at_prompt(h);
  return_to_keyboard(h);  // 09:06:01
  h.command(IdleWindowReady{});
  if (c.sleep_with_prompt_up) h.sleep(600);

  // What the page's keep does before the command reaches the timer.
  h.idle_windows.mark_closed_by_program();
  ASSERT_TRUE(h.windows.close("idle"));
  h.command(KeepIdleTime{});
  EXPECT_FALSE(h.tracking.load());
  EXPECT_TRUE(h.actor().session().idle_window_opened);

  // Nobody touches anything: the prompt stays away, and the pause stays.
  h.run(30);
  EXPECT_FALSE(h.windows.exists("idle"));
  EXPECT_TRUE(h.actor().session().idle_window_opened);

  return_to_keyboard(h);
  ASSERT_TRUE(h.windows.exists("idle"));
  EXPECT_EQ(h.windows.state("idle")->options.path, c.path);
  EXPECT_EQ(h.idle_windows.opened(), 2u);
  EXPECT_EQ(h.audit().back(), "IDLE_WAKE by [IDLE]");
  EXPECT_FALSE(h.windows.state("main")->enabled);

  h.command(ResumeAfterIdle{"q"});
  EXPECT_TRUE(h.tracking.load());
  EXPECT_EQ(h.rows("project_id = 'q' AND synced = 2").size(), 1u);
  const auto idle = idle_rows(h);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].time_slot_id, stub);
  EXPECT_EQ(watch.fallback_stops, 0);
}

INSTANTIATE_TEST_SUITE_P(Reasons, IdleRefusedKeep,
                         ::testing::Values(RefusedKeepCase{"AutoDiscarded", IdleKeepMode::Never, false,
                                                           "/idle?idle_secs=332&reason=AUTO_DISCARDED"},
                                           RefusedKeepCase{"SleepInTheSpan", IdleKeepMode::Prompt, true,
                                                           "/idle?idle_secs=932&reason=SLEEP_PAUSED"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(IdleAnswers, ResumeOnAnotherProjectStoresThePreIdleSlotAndTheSpan) {
  TimerHarness h;
  WindowWatch watch(h);
  const std::int64_t stub = pause_at_prompt(h);
  h.run(10);
  EXPECT_FALSE(h.windows.exists("idle"));  // nobody back yet

  return_to_keyboard(h);  // 09:06:11
  ASSERT_TRUE(h.windows.exists("idle"));
  EXPECT_EQ(h.windows.state("idle")->options.path, "/idle?idle_secs=311&reason=PROMPT");
  EXPECT_FALSE(h.windows.state("main")->enabled);
  EXPECT_EQ(h.audit().back(), "IDLE_WAKE by [IDLE]");
  h.command(IdleWindowReady{});
  EXPECT_TRUE(h.logged(log::Level::Info, "[timer] idle window confirmed ready"));
  h.run(20);
  EXPECT_TRUE(h.windows.exists("idle"));  // confirmed: never torn down
  const auto updates = h.events.named("timer-idle-update");
  ASSERT_EQ(updates.size(), 20u);
  EXPECT_EQ(updates.back().target, test::FakeEventSink::kAllWindows);
  EXPECT_EQ(updates.back().text(), R"({"idle_secs":331,"reason":"PROMPT"})");

  h.command(ResumeAfterIdle{"proj-2"});
  EXPECT_TRUE(h.tracking.load());
  EXPECT_EQ(h.current_project.get(), "proj-2");
  const auto old = h.rows("project_id = 'p'");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].id, stub);
  EXPECT_EQ(old[0].ended_at, "2026-01-05T09:01:00Z");
  EXPECT_EQ(old[0].synced, 0);
  const auto fresh = h.rows("project_id = 'proj-2'");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].started_at, "2026-01-05T09:06:31Z");
  EXPECT_EQ(fresh[0].synced, 2);
  EXPECT_EQ(h.current_slot.get(), fresh[0].id);

  const auto idle = idle_rows(h);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].time_slot_id, stub);
  EXPECT_EQ(idle[0].started_at, "2026-01-05T09:01:00Z");
  EXPECT_EQ(idle[0].ended_at, "2026-01-05T09:06:31Z");
  EXPECT_EQ(idle[0].duration_secs, 331);
  EXPECT_EQ(idle[0].synced, 0);
  EXPECT_TRUE(uuid::is_hyphenated(idle[0].client_idle_id));
  EXPECT_EQ(h.sync_wake.load(), 1);

  EXPECT_EQ(last_audit(h, 2),
            (std::vector<std::string>{"IDLE_ANSWER decision=DISCARD idle_duration=331s response_latency=20s",
                                      "START_TRACKING by [IDLE]"}));
  // The start closed the prompt as the program's own close: no fallback Stop.
  EXPECT_FALSE(h.windows.exists("idle"));
  EXPECT_EQ(h.idle_windows.closed(), h.idle_windows.opened());
  EXPECT_EQ(watch.fallback_stops, 0);
  EXPECT_TRUE(h.windows.state("main")->enabled);
}

TEST(IdleAnswers, StopRecordsTheSpanAndStops) {
  TimerHarness h;
  WindowWatch watch(h);
  const std::int64_t stub = pause_at_prompt(h);
  return_to_keyboard(h);
  h.command(IdleWindowReady{});
  h.run(5);
  h.command(Stop{});  // from the tray: the prompt is still up
  EXPECT_FALSE(h.tracking.load());
  EXPECT_FALSE(h.actor().session().idle_window_opened);
  EXPECT_EQ(last_audit(h, 2), (std::vector<std::string>{"IDLE_ANSWER decision=STOP idle_duration=306s "
                                                        "response_latency=5s",
                                                        "STOP_TRACKING by [IDLE]"}));
  const auto idle = idle_rows(h);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].time_slot_id, stub);
  EXPECT_EQ(idle[0].duration_secs, 306);
  EXPECT_EQ(h.rows().size(), 1u);
  EXPECT_EQ(h.stop_done.load(), 1);
  EXPECT_EQ(h.sync_wake.load(), 1);
  EXPECT_FALSE(h.current_project.get().has_value());
  // The prompt goes with the session, and the main window takes input again.
  EXPECT_FALSE(h.windows.exists("idle"));
  EXPECT_EQ(watch.fallback_stops, 0);
  EXPECT_GE(h.reenabled.load(), 1);
  const auto tick = h.events.named("timer-tick").back().payload;
  EXPECT_EQ(tick["is_running"], false);
  EXPECT_EQ(tick["total_secs"], 60);
}

TEST(IdleAnswers, FailedPreIdleCloseKeepsThePauseForAnotherAnswer) {
  TimerHarness h;
  pause_at_prompt(h);
  h.faulty->fail("time_slots SET synced = ?", 1);
  h.command(ResumeAfterIdle{"p"});
  EXPECT_TRUE(h.logged(log::Level::Error,
                       "[timer] ResumeAfterIdle: pre-idle WORK finalize failed — not starting new WORK; keeping idle "
                       "state"));
  EXPECT_TRUE(h.actor().session().idle_window_opened);
  EXPECT_TRUE(idle_rows(h).empty());
  h.faulty->fail("time_slots SET synced = ?", 1);
  h.command(Stop{});
  EXPECT_TRUE(h.actor().session().idle_window_opened);
  EXPECT_EQ(h.stop_done.load(), 0);
  h.command(Stop{});
  EXPECT_FALSE(h.actor().session().idle_window_opened);
  EXPECT_EQ(idle_rows(h).size(), 1u);
}

TEST(IdleAnswers, ResumeWhoseStartFailsEndsStopped) {
  TimerHarness h;
  pause_at_prompt(h);
  h.faulty->fail("INSERT INTO time_slots", 1);
  h.command(ResumeAfterIdle{"q"});
  EXPECT_FALSE(h.tracking.load());
  EXPECT_FALSE(h.actor().session().idle_window_opened);
  EXPECT_EQ(idle_rows(h).size(), 1u);  // the span is stored before the new session
  // Nothing is pending: a keep finds no pause to turn into work.
  h.command(KeepIdleTime{});
  EXPECT_FALSE(h.tracking.load());
  EXPECT_EQ(h.events.named("timer-tick").back().payload["is_running"], false);
}

// ---- the window's life -------------------------------------------------------------------------------------------

TEST(IdleWindowLife, UnconfirmedWindowIsTornDownAndShownAgainAtTheNextInput) {
  TimerHarness h;
  WindowWatch watch(h);
  pause_at_prompt(h);
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    return_to_keyboard(h);
    ASSERT_TRUE(h.windows.exists("idle"));
    EXPECT_EQ(h.idle_windows.opened(), static_cast<std::uint64_t>(round));
    h.run(14);
    EXPECT_TRUE(h.windows.exists("idle"));
    h.run(1);  // 15 s after it was shown
    EXPECT_FALSE(h.windows.exists("idle"));
    EXPECT_EQ(h.idle_windows.closed(), h.idle_windows.opened());
    EXPECT_EQ(h.reenabled.load(), round);
    // No new input: it stays away, and the pause stays.
    h.run(30);
    EXPECT_FALSE(h.windows.exists("idle"));
    EXPECT_TRUE(h.actor().session().idle_window_opened);
  }
  EXPECT_TRUE(h.logged(log::Level::Error,
                       "[timer] idle window not confirmed within 15s — tearing down phantom; will re-present on user "
                       "activity"));
  EXPECT_EQ(
      h.crash_warnings(),
      std::vector<std::string>(
          3, "Idle window never confirmed within 15s (mode=Prompt) — torn down, will re-present on user activity"));
  const auto audit = h.audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "IDLE_WAKE by [IDLE]"), 4);
  EXPECT_EQ(watch.fallback_stops, 0);
}

TEST(IdleWindowLife, ClosedByTheUserWithoutAnAnswerStopsThroughTheFallback) {
  TimerHarness h;
  WindowWatch watch(h);
  const std::int64_t stub = pause_at_prompt(h);
  return_to_keyboard(h);
  h.command(IdleWindowReady{});
  ASSERT_TRUE(h.windows.close("idle"));
  EXPECT_EQ(watch.fallback_stops, 1);
  h.command(Stop{});  // what the fallback sends
  EXPECT_EQ(last_audit(h, 2), (std::vector<std::string>{"IDLE_ANSWER decision=STOP idle_duration=301s "
                                                        "response_latency=0s",
                                                        "STOP_TRACKING by [IDLE]"}));
  ASSERT_EQ(idle_rows(h).size(), 1u);
  EXPECT_EQ(idle_rows(h)[0].time_slot_id, stub);
}

TEST(IdleWindowLife, DeferredOpeningIsRetriedOnTheNextTick) {
  TimerHarness h;
  pause_at_prompt(h);
  h.windows.fail("idle", "no display");
  return_to_keyboard(h);
  EXPECT_TRUE(h.logged(log::Level::Warn, "[timer] idle window deferred — retrying on next tick"));
  EXPECT_TRUE(h.logged(log::Level::Error, "[timer] failed to open idle window: no display — deferring"));
  h.windows.fail("idle", std::nullopt);
  h.run(1);  // no new input needed: the user already came back
  EXPECT_TRUE(h.windows.exists("idle"));
  EXPECT_EQ(h.idle_windows.opened(), 1u);
}

// Start pressed in one of the program's windows while the answer is pending and no input reached the listener (a
// native window on Wayland, with no X11 display): the prompt opens at once instead of a Start ignored unseen; a
// Start while the prompt is up is ignored as before.
TEST(IdleWindowLife, StartWhileTheAnswerIsPendingAsksItAtOnce) {
  TimerHarness h;
  WindowWatch watch(h);
  pause_at_prompt(h);
  h.run(30);
  ASSERT_FALSE(h.windows.exists("idle"));
  h.command(Start{"q"});
  EXPECT_TRUE(h.windows.exists("idle"));
  EXPECT_EQ(h.idle_windows.opened(), 1u);
  EXPECT_FALSE(h.tracking.load());
  EXPECT_TRUE(
      h.logged(log::Level::Info, "[timer] Start while an idle answer is pending (project_id=q) — asking it first"));
  const auto audit = h.audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "IDLE_WAKE by [IDLE]"), 1);

  h.command(Start{"q"});
  EXPECT_EQ(h.idle_windows.opened(), 1u);
  EXPECT_TRUE(
      h.logged(log::Level::Warn,
               "[timer] ignoring Start (running=false, on_break=false, idle_window_opened=true, project_id=q)"));
}

TEST(IdleWindowLife, StartWhoseWindowIsDeferredIsRetriedOnTheNextTick) {
  TimerHarness h;
  pause_at_prompt(h);
  h.windows.fail("idle", "no display");
  h.command(Start{"q"});
  EXPECT_FALSE(h.windows.exists("idle"));
  h.windows.fail("idle", std::nullopt);
  h.run(1);  // no input: the Start was the member's return
  EXPECT_TRUE(h.windows.exists("idle"));
}

// ---- sleep -------------------------------------------------------------------------------------------------------

class SleepWhileWorking : public ::testing::TestWithParam<bool> {};

TEST_P(SleepWhileWorking, PausesAtThePreSleepInputAndNeverKeeps) {
  const bool idle_detection = GetParam();
  TimerHarness h;
  h.settings.with([&](TrackingSettings& s) { s.idle_detection_enabled = idle_detection; });
  h.command(Start{"p"});
  const std::int64_t stub = h.current_slot.get().value();
  h.run(120);  // last input 09:02:00
  h.user_present = false;
  h.sleep(45 * 60);

  const auto& s = h.actor().session();
  EXPECT_FALSE(h.tracking.load());
  EXPECT_TRUE(s.idle_window_opened);
  EXPECT_EQ(s.idle_reason, IdleWindowReason::SleepPaused);
  EXPECT_EQ(s.idle_started_at, at("2026-01-05T09:02:00Z"));
  EXPECT_TRUE(h.activity.skip_next_tick->load());
  EXPECT_EQ(h.audit().back(), "SLEEP_DETECTED gap=2700s by [SLEEP]");
  EXPECT_EQ(h.logged(log::Level::Warn,
                     "[timer] sleep gap (2700s, is_overnight=false) — pausing timer despite idle_detection=false "
                     "(sleep is never WORK)"),
            !idle_detection);
  EXPECT_EQ(h.events.named("timer-tick").back().payload["total_secs"], 120);
  EXPECT_EQ(h.rows("synced = 2").size(), 1u);  // no rollover on the wake-up tick

  h.run(5);
  EXPECT_FALSE(h.windows.exists("idle"));
  return_to_keyboard(h);  // 09:47:06
  ASSERT_TRUE(h.windows.exists("idle"));
  EXPECT_EQ(h.windows.state("idle")->options.path, "/idle?idle_secs=2706&reason=SLEEP_PAUSED");

  h.command(KeepIdleTime{});
  EXPECT_FALSE(h.tracking.load());
  EXPECT_TRUE(
      h.logged(log::Level::Warn,
               "[timer] rejecting KeepIdleTime — idle reason SleepPaused is discard-only (idle/sleep must never "
               "become WORK)"));
  h.command(ResumeAfterIdle{"p"});
  EXPECT_TRUE(h.tracking.load());
  const auto idle = idle_rows(h);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].time_slot_id, stub);
  EXPECT_EQ(idle[0].started_at, "2026-01-05T09:02:00Z");
  EXPECT_EQ(idle[0].duration_secs, 2706);
}

INSTANTIATE_TEST_SUITE_P(IdleDetection, SleepWhileWorking, ::testing::Bool(),
                         [](const auto& i) { return i.param ? std::string("On") : std::string("Off"); });

TEST(SleepAcrossMidnight, StopsAndAttachesTheSpanToTheLastSlotWithWork) {
  TzGuard tz("UTC0");
  TimerHarness h(at("2026-01-05T23:40:00Z"));
  h.command(Start{"p"});
  h.run(600);  // the rollover at 23:50:00 opens an empty stub; the last input is 23:50:00
  h.user_present = false;
  h.sleep(8 * 3600);  // 07:50:00 the next day
  EXPECT_TRUE(h.logged(log::Level::Warn,
                       "[timer] sleep gap detected: real_elapsed=28800s is_overnight=true keep_idle_mode=Prompt "
                       "active_seconds=0"));
  EXPECT_EQ(h.actor().session().idle_started_at, at("2026-01-05T23:50:00Z"));

  return_to_keyboard(h);
  EXPECT_EQ(h.windows.state("idle")->options.path, "/idle?idle_secs=28801&reason=SLEEP_PAUSED");
  h.command(KeepIdleTime{});  // far past the hour: a stop
  EXPECT_FALSE(h.actor().session().idle_window_opened);
  EXPECT_EQ(h.audit().back(), "STOP_TRACKING by [IDLE]");

  // The empty stub went; the span belongs to the last slot with work, of the day before.
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].started_at, "2026-01-05T23:40:00Z");
  EXPECT_EQ(rows[0].duration_secs, 600);
  EXPECT_EQ(rows[0].local_date, "2026-01-05");
  const auto idle = idle_rows(h);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].time_slot_id, rows[0].id);
  EXPECT_EQ(idle[0].started_at, "2026-01-05T23:50:00Z");
  EXPECT_EQ(idle[0].ended_at, "2026-01-06T07:50:01Z");
  // The new day starts at 0.
  EXPECT_EQ(h.events.named("timer-tick").back().payload["total_secs"], 0);
}

TEST(SleepWhilePaused, ASpanWithSleepInItCanNoLongerBeKept) {
  TimerHarness h;
  pause_at_prompt(h);
  return_to_keyboard(h);
  h.command(IdleWindowReady{});
  h.sleep(600);  // the lid closed with the prompt up
  EXPECT_TRUE(h.logged(log::Level::Info, "[timer] sleep/wake with idle window open: updating idle_secs=901"));
  EXPECT_EQ(h.events.named("timer-idle-update").back().text(), R"({"idle_secs":901,"reason":"SLEEP_PAUSED"})");
  h.command(KeepIdleTime{});
  EXPECT_FALSE(h.tracking.load());
  EXPECT_TRUE(h.actor().session().idle_window_opened);
}

TEST(SleepWhilePaused, WindowNotShownOpensWithoutWaitingForInput) {
  TimerHarness h;
  pause_at_prompt(h);
  h.sleep(120);
  EXPECT_TRUE(
      h.logged(log::Level::Warn,
               "[timer] sleep/wake with idle pending: showing idle window keep_idle_mode=Prompt idle_secs=420"));
  ASSERT_TRUE(h.windows.exists("idle"));
  EXPECT_EQ(h.windows.state("idle")->options.path, "/idle?idle_secs=420&reason=SLEEP_PAUSED");
  // No IDLE_WAKE: the user has not touched anything yet.
  EXPECT_EQ(h.audit().back(), "IDLE_DETECTED threshold=300s idle=300s mode=PROMPT active_seconds=0");
}

// ---- idle periods ------------------------------------------------------------------------------------------------

struct PeriodCase {
  const char* name;
  std::int64_t held_secs;
  bool with_slot;
  const char* span_start;
  const char* span_end;
  const char* attached;  // started_at of the slot that takes the row; null: no row
  bool skipped_line;
  bool insert_fails = false;
};

class IdlePeriodSlot : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(IdlePeriodSlot, LandsOnTheNamedSlot) {
  const auto& c = GetParam();
  TimerHarness h;
  // Profile 7's slots (started_at, duration, synced, is_break), and one of profile 8.
  const std::vector<std::tuple<const char*, int, int, int>> slots = {
      {"2026-01-05T08:00:00Z", 600, 1, 0}, {"2026-01-05T08:50:00Z", 600, 0, 0}, {"2026-01-05T08:55:00Z", 300, 3, 0},
      {"2026-01-05T08:56:00Z", 300, 4, 0}, {"2026-01-05T08:57:00Z", 0, 0, 0},   {"2026-01-05T08:58:00Z", 120, 0, 1},
      {"2026-01-05T09:05:00Z", 60, 0, 0}};
  for (const auto& [start, dur, synced, is_break] : slots) {
    h.exec(
        fmt::format("INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, synced, "
                    "started_at_local_date, is_break, client_id) VALUES ('p', 7, '{}', '{}', {}, {}, '2026-01-05', "
                    "{}, 'c')",
                    start, start, dur, synced, is_break));
  }
  h.exec(
      "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, synced, "
      "started_at_local_date, client_id) VALUES ('p', 8, '2026-01-05T08:59:00Z', '2026-01-05T08:59:00Z', 60, 0, "
      "'2026-01-05', 'c')");
  const std::int64_t open_slot = h.rows("started_at = '2026-01-05T09:05:00Z'").at(0).id;
  if (c.insert_fails) h.faulty->fail("INSERT INTO idle_periods");

  const bool stored = timer::persist_idle_period(*h.faulty, c.with_slot ? std::optional(open_slot) : std::nullopt, 7,
                                                 c.held_secs, at(c.span_start), at(c.span_end));
  const auto idle = idle_rows(h);
  EXPECT_EQ(stored, c.attached != nullptr && !c.insert_fails);
  EXPECT_EQ(h.logged(log::Level::Warn, "[timer] failed to save idle period: disk I/O error"), c.insert_fails);
  EXPECT_EQ(h.logged(log::Level::Info, "[timer] idle period skipped: no persisted work slot to attach to"),
            c.skipped_line);
  if (!c.attached || c.insert_fails) {
    EXPECT_TRUE(idle.empty());
    bool recorded_line = false;
    for (const auto& r : h.logs.records()) recorded_line |= r.message.rfind("[timer] idle period recorded", 0) == 0;
    EXPECT_FALSE(recorded_line);
    return;
  }
  ASSERT_EQ(idle.size(), 1u);
  const std::int64_t slot = h.rows(fmt::format("started_at = '{}' AND profile_id = 7", c.attached)).at(0).id;
  EXPECT_EQ(idle[0].time_slot_id, slot);
  EXPECT_EQ(idle[0].started_at, c.span_start);
  EXPECT_EQ(idle[0].ended_at, c.span_end);
  EXPECT_EQ(idle[0].duration_secs, timefmt::unix_seconds(at(c.span_end)) - timefmt::unix_seconds(at(c.span_start)));
  EXPECT_TRUE(h.logged(log::Level::Info,
                       fmt::format("[timer] idle period recorded: duration={}s slot={}", idle[0].duration_secs, slot)));
}

INSTANTIATE_TEST_SUITE_P(Cases, IdlePeriodSlot,
                         ::testing::Values(PeriodCase{"WorkHeldGoesToTheOpenSlot", 60, true, "2026-01-05T09:06:00Z",
                                                      "2026-01-05T09:21:00Z", "2026-01-05T09:05:00Z", false},
                                           PeriodCase{"NothingHeldGoesToTheNewestUploadableWorkBefore", 0, true,
                                                      "2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z",
                                                      "2026-01-05T08:50:00Z", false},
                                           PeriodCase{"NothingHeldAndNoEarlierWork", 0, true, "2026-01-05T07:00:00Z",
                                                      "2026-01-05T07:10:00Z", nullptr, true},
                                           PeriodCase{"WorkHeldButNoSlot", 60, false, "2026-01-05T09:06:00Z",
                                                      "2026-01-05T09:21:00Z", nullptr, true},
                                           PeriodCase{"ZeroSecondSpan", 60, true, "2026-01-05T09:06:00.200Z",
                                                      "2026-01-05T09:06:00.900Z", nullptr, false},
                                           PeriodCase{"InsertFails", 60, true, "2026-01-05T09:06:00Z",
                                                      "2026-01-05T09:21:00Z", "2026-01-05T09:05:00Z", false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- screenshots of an idle span ---------------------------------------------------------------------------------

TEST(IdleScreenshots, DiscardsPendingShotsOfTheSpanAndRemovesOnlyScreenshotFiles) {
  TimerHarness h;
  h.command(Start{"p"});
  const std::int64_t slot = h.current_slot.get().value();
  h.exec(
      "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, synced, "
      "started_at_local_date, client_id) VALUES ('p', 8, '2026-01-05T09:00:00Z', '2026-01-05T09:00:00Z', 0, 2, "
      "'2026-01-05', 'c')");
  const std::int64_t other_profile = h.rows("profile_id = 8").at(0).id;
  const auto screens = h.screens_dir();
  const auto legacy = h.dir.path() / "screenshots";
  const auto outside = h.dir.path() / "elsewhere.jpg";
  touch(outside);
  std::filesystem::create_directories(screens);
  std::filesystem::create_symlink(outside, screens / "link.jpg");

  struct Shot {
    const char* name;
    std::int64_t slot;
    const char* taken_at;
    std::filesystem::path file;
    bool create;
    int synced;
    int synced_after;
    bool file_after;
  };
  const std::vector<Shot> shots = {
      {"before the span", slot, "2026-01-05T08:59:59.900+00:00", screens / "a.jpg", true, 0, 0, true},
      {"at the span start", slot, "2026-01-05T09:00:00+00:00", screens / "b.jpg", true, 0, 3, false},
      {"already uploaded", slot, "2026-01-05T09:01:00Z", screens / "c.jpg", true, 1, 1, true},
      {"file already gone", slot, "2026-01-05T09:02:00Z", screens / "d.jpg", false, 0, 3, false},
      {"the database file", slot, "2026-01-05T09:03:00Z", h.dir.path() / "kelvaro.db", false, 0, 3, true},
      {"a link out of the directory", slot, "2026-01-05T09:04:00Z", screens / "link.jpg", false, 0, 3, true},
      {"a path climbing out", slot, "2026-01-05T09:05:00Z", screens / ".." / ".." / ".." / "elsewhere.jpg", false, 0, 3,
       true},
      {"the older directory", slot, "2026-01-05T09:06:00.125+00:00", legacy / "e.jpg", true, 0, 3, false},
      {"another profile", other_profile, "2026-01-05T09:07:00Z", screens / "f.jpg", true, 0, 0, true},
  };
  for (const auto& s : shots) {
    if (s.create) touch(s.file);
    add_screenshot(h, s.slot, s.taken_at, s.file.string(), s.synced);
  }

  timer::discard_idle_screenshots(*h.faulty, 7, at("2026-01-05T09:00:00Z"), {screens, legacy});

  for (const auto& s : shots) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(screenshot_synced(h, s.file.string()), s.synced_after);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(s.file)), s.file_after);
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "kelvaro.db"));
  int removed_lines = 0, refused_lines = 0;
  for (const auto& r : h.logs.records()) {
    removed_lines += r.message.find("taken during idle (file removed)") != std::string::npos;
    refused_lines += r.level == log::Level::Warn && r.message.rfind("[screenshot] could not remove idle", 0) == 0;
  }
  EXPECT_EQ(removed_lines, 2);
  EXPECT_EQ(refused_lines, 3);
}

TEST(IdleScreenshots, UnmarkedShotKeepsItsFileAndAFailedScanDoesNotStopThePause) {
  TimerHarness h;
  h.command(Start{"p"});
  const std::int64_t slot = h.current_slot.get().value();
  touch(h.screens_dir() / "a.jpg");
  add_screenshot(h, slot, "2026-01-05T09:00:10Z", (h.screens_dir() / "a.jpg").string());
  h.faulty->fail("UPDATE screenshots", 1);
  timer::discard_idle_screenshots(*h.faulty, 7, at("2026-01-05T09:00:00Z"), {h.screens_dir()});
  EXPECT_EQ(screenshot_synced(h, (h.screens_dir() / "a.jpg").string()), 0);
  EXPECT_TRUE(std::filesystem::exists(h.screens_dir() / "a.jpg"));
  EXPECT_TRUE(
      h.logged(log::Level::Warn,
               fmt::format("[screenshot] could not mark screenshot {} discarded, keeping file: disk I/O error", 1)));

  h.faulty->fail("FROM screenshots s JOIN");
  h.user_present = false;
  h.run(300);
  EXPECT_TRUE(h.logged(log::Level::Warn, "[screenshot] could not scan for idle screenshots: disk I/O error"));
  EXPECT_TRUE(h.actor().session().idle_window_opened);
}

// ---- opening the window ------------------------------------------------------------------------------------------

struct OpenCase {
  std::uint64_t idle_secs;
  const char* notice;
};

class IdleWindowOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(IdleWindowOpen, BuildsTheWindowAndTellsTheUser) {
  const auto& c = GetParam();
  FakeWindows windows;
  FakeEventSink events;
  FakeNotifier notifier;
  timer::IdleWindowCounters counters;
  shell::WindowOptions main;
  main.label = "main";
  main.always_on_top = true;
  ASSERT_TRUE(windows.create(main));

  EXPECT_FALSE(timer::open_idle_window(windows, events, notifier, counters, c.idle_secs, IdleWindowReason::Prompt));
  const auto idle = windows.state("idle").value();
  EXPECT_EQ(idle.options.path, fmt::format("/idle?idle_secs={}&reason=PROMPT", c.idle_secs));
  EXPECT_EQ(idle.options.title, "Kelvaro");
  EXPECT_EQ(idle.options.inner_size, (shell::Size{360, 470}));
  EXPECT_FALSE(idle.options.resizable);
  EXPECT_FALSE(idle.options.decorations);
  EXPECT_TRUE(idle.options.center);
  EXPECT_TRUE(idle.options.always_on_top);
  EXPECT_TRUE(idle.options.sticky);
  ASSERT_TRUE(idle.options.background.has_value());
  EXPECT_EQ(idle.options.background->r, 248);
  EXPECT_EQ(idle.options.background->g, 251);
  EXPECT_EQ(idle.options.background->b, 255);
  EXPECT_TRUE(idle.visible);
  EXPECT_TRUE(idle.focused);
  const auto main_after = windows.state("main").value();
  EXPECT_FALSE(main_after.enabled);
  EXPECT_FALSE(main_after.options.always_on_top);
  EXPECT_EQ(events.named("idle-active"), (std::vector<FakeEventSink::Emitted>{{"main", "idle-active", true}}));
  ASSERT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(notifier.shown()[0].body, c.notice);
  EXPECT_EQ(counters.opened(), 1u);
  EXPECT_EQ(counters.closed(), 0u);

  // A second opening finds the first window: it closes it as the program's own close and defers.
  EXPECT_TRUE(timer::open_idle_window(windows, events, notifier, counters, c.idle_secs, IdleWindowReason::Prompt));
  EXPECT_FALSE(windows.exists("idle"));
  EXPECT_EQ(counters.closed(), counters.opened());
  EXPECT_FALSE(timer::open_idle_window(windows, events, notifier, counters, c.idle_secs, IdleWindowReason::Prompt));
  EXPECT_EQ(counters.opened(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, IdleWindowOpen,
    ::testing::Values(OpenCase{45, "Timer paused — open Kelvaro to keep or discard that time."},
                      OpenCase{59, "Timer paused — open Kelvaro to keep or discard that time."},
                      OpenCase{600, "Timer paused after 10 min away — open Kelvaro to keep or discard that time."},
                      OpenCase{659, "Timer paused after 10 min away — open Kelvaro to keep or discard that time."}),
    [](const auto& i) { return std::to_string(i.param.idle_secs); });

}  // namespace
}  // namespace kelvaro::test
