#include "timer/reminder.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

using timer::ReminderInputs;
using timer::ReminderPrefs;

ReminderPrefs on() {
  ReminderPrefs p;
  p.enabled = true;  // 09:00-17:00, Monday to Friday, 30 minutes
  return p;
}

struct DueCase {
  const char* name;
  const char* now;  // UTC = local (UTC0); 2026-01-05 is a Monday
  std::function<void(ReminderInputs&)> change;
  bool due;
};

class ReminderDue : public ::testing::TestWithParam<DueCase> {};

TEST_P(ReminderDue, Decides) {
  const auto& c = GetParam();
  TzGuard tz("UTC0");
  ReminderInputs in;
  in.now = at(c.now);
  in.prefs = on();
  if (c.change) c.change(in);
  EXPECT_EQ(timer::reminder_due(in), c.due);
}

auto ago(std::int64_t minutes) {
  return [minutes](ReminderInputs& in) { in.last_slot_minutes_ago = minutes; };
}
auto fired_secs_before(int secs) {
  return [secs](ReminderInputs& in) { in.last_fired = in.now - std::chrono::seconds(secs); };
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReminderDue,
    ::testing::Values(
        DueCase{"InsideTheWindowWithoutSlots", "2026-01-05T10:00:00Z", {}, true},
        DueCase{"BeforeTheThreshold", "2026-01-05T09:29:00Z", ago(29), false},
        DueCase{"AtTheThreshold", "2026-01-05T09:30:00Z", ago(30), true},
        DueCase{"ThresholdZero", "2026-01-05T09:00:00Z",
                [](ReminderInputs& in) {
                  in.prefs.idle_threshold_minutes = 0;
                  in.last_slot_minutes_ago = 0;
                },
                true},
        DueCase{"BeforeTheWindow", "2026-01-05T08:59:59Z", {}, false},
        DueCase{"LastMinuteOfTheWindow", "2026-01-05T16:59:00Z", {}, true},
        DueCase{"AtTheWindowsEnd", "2026-01-05T17:00:00Z", {}, false},
        DueCase{"EmptyWindow", "2026-01-05T10:00:00Z",
                [](ReminderInputs& in) { in.prefs.from_minutes = in.prefs.to_minutes = 600; }, false},
        DueCase{"WindowAcrossMidnight", "2026-01-05T23:00:00Z",
                [](ReminderInputs& in) {
                  in.prefs.from_minutes = 1320;
                  in.prefs.to_minutes = 360;
                },
                false},
        DueCase{"SundayUnchecked", "2026-01-04T10:00:00Z", {}, false},
        DueCase{"SundayChecked", "2026-01-04T10:00:00Z", [](ReminderInputs& in) { in.prefs.days[0] = true; }, true},
        DueCase{"SaturdayChecked", "2026-01-10T10:00:00Z", [](ReminderInputs& in) { in.prefs.days[6] = true; }, true},
        DueCase{"MondayUnchecked", "2026-01-05T10:00:00Z", [](ReminderInputs& in) { in.prefs.days[1] = false; }, false},
        DueCase{"SessionRunning", "2026-01-05T10:00:00Z", [](ReminderInputs& in) { in.tracking = true; }, false},
        DueCase{"BreakRunning", "2026-01-05T10:00:00Z", [](ReminderInputs& in) { in.on_break = true; }, false},
        DueCase{"SwitchedOff", "2026-01-05T10:00:00Z", [](ReminderInputs& in) { in.prefs.enabled = false; }, false},
        DueCase{"FiredJustUnderHalfAnHourAgo", "2026-01-05T10:00:00Z", fired_secs_before(1799), false},
        DueCase{"FiredHalfAnHourAgo", "2026-01-05T10:00:00Z", fired_secs_before(1800), true}),
    [](const auto& i) { return std::string(i.param.name); });

// The check over a real database: the last stored slot, the signed-in user and the spacing.
struct CheckFixture {
  CheckFixture() {
    deps.read_prefs = [this]() -> Result<ReminderPrefs> {
      if (prefs_error) return kelvaro::fail(*prefs_error);
      return prefs;
    };
    deps.db = h.faulty;
    deps.current_profile_id = [this]() -> Result<std::optional<std::int64_t>> {
      if (user_error) return kelvaro::fail(*user_error);
      return user;
    };
    deps.tracking = h.tracking;
    deps.on_break = h.on_break;
    deps.events = &h.events;
    deps.clock = h.clock;
  }
  std::size_t due_count() const { return h.events.named("reminder-due").size(); }

  TzGuard tz{"UTC0"};
  TimerHarness h{at("2026-01-05T09:29:00Z")};
  ReminderPrefs prefs = on();
  std::optional<std::string> prefs_error;
  std::optional<std::int64_t> user = 7;
  std::optional<std::string> user_error;
  timer::ReminderDeps deps;
  std::optional<UtcTime> last_fired;
};

TEST(ReminderCheck, FiresAfterTheThresholdAndThenEveryHalfHourAtMost) {
  CheckFixture f;
  f.h.exec(
      "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, synced, "
      "started_at_local_date, is_break, client_id) VALUES ('p', 7, '2026-01-05T08:50:00Z', '2026-01-05T09:00:00Z', "
      "600, 1, '2026-01-05', 1, 'c')");
  ASSERT_TRUE(timer::run_reminder_check(f.deps, f.last_fired));  // 09:29: 29 minutes
  EXPECT_EQ(f.due_count(), 0u);
  f.h.clock->advance(60s);
  ASSERT_TRUE(timer::run_reminder_check(f.deps, f.last_fired));  // 09:30
  ASSERT_EQ(f.due_count(), 1u);
  EXPECT_EQ(f.h.events.named("reminder-due")[0].target, test::FakeEventSink::kAllWindows);
  EXPECT_TRUE(f.h.events.named("reminder-due")[0].payload.is_null());
  EXPECT_TRUE(f.h.logged(log::Level::Info, "[reminder] due — emitting reminder-due (idle_ago_min=30)"));
  f.h.clock->advance(29min + 59s);
  ASSERT_TRUE(timer::run_reminder_check(f.deps, f.last_fired));
  EXPECT_EQ(f.due_count(), 1u);
  f.h.clock->advance(1s);
  ASSERT_TRUE(timer::run_reminder_check(f.deps, f.last_fired));  // 10:00
  EXPECT_EQ(f.due_count(), 2u);
}

TEST(ReminderCheck, OffMeansNoDatabaseAndFailuresCarryTheirText) {
  CheckFixture f;
  f.prefs.enabled = false;
  ASSERT_TRUE(timer::run_reminder_check(f.deps, f.last_fired));
  EXPECT_EQ(f.h.faulty->count("time_slots"), 0);

  f.prefs.enabled = true;
  f.user.reset();  // nobody signed in
  ASSERT_TRUE(timer::run_reminder_check(f.deps, f.last_fired));
  EXPECT_EQ(f.h.faulty->count("time_slots"), 0);
  EXPECT_EQ(f.due_count(), 0u);

  f.user_error = "database is locked";
  EXPECT_EQ(timer::run_reminder_check(f.deps, f.last_fired).error().message, "database is locked");
  f.prefs_error = "settings.json: unreadable";
  EXPECT_EQ(timer::run_reminder_check(f.deps, f.last_fired).error().message, "settings.json: unreadable");

  // An unreadable last slot time does not block the reminder.
  f.user_error.reset();
  f.prefs_error.reset();
  f.user = 7;
  f.h.exec(
      "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, synced, "
      "started_at_local_date, client_id) VALUES ('p', 7, 'x', 'not a time', 0, 0, '2026-01-05', 'c')");
  ASSERT_TRUE(timer::run_reminder_check(f.deps, f.last_fired));
  EXPECT_EQ(f.due_count(), 1u);
  EXPECT_TRUE(f.h.logged(log::Level::Info, "[reminder] due — emitting reminder-due (idle_ago_min=unknown)"));
}

TEST(ReminderLoop, LooksOncePerPeriodAfterTheFirst) {
  CheckFixture f;
  f.h.clock->set_utc(at("2026-01-05T10:00:00Z"));
  f.deps.period = std::chrono::milliseconds(20);
  rt::Runtime runtime(1, 1);
  timer::spawn_reminder_scheduler(runtime, f.deps);
  ASSERT_TRUE(wait_until([&] { return f.due_count() == 1; }));
  // Half an hour on the test clock lets the next look fire again.
  f.h.clock->advance(30min);
  EXPECT_TRUE(wait_until([&] { return f.due_count() == 2; }));
  runtime.stop();
}

// Preferences that throw when read cost those looks only; the scheduler looks again at its next period.
TEST(ReminderLoop, ALookThatThrowsEndsOnlyThatLook) {
  CheckFixture f;
  f.h.clock->set_utc(at("2026-01-05T10:00:00Z"));
  f.deps.period = std::chrono::milliseconds(20);
  auto reads = std::make_shared<std::atomic<int>>(0);
  f.deps.read_prefs = [&f, reads]() -> Result<ReminderPrefs> {
    if (reads->fetch_add(1) < 3) throw std::runtime_error("settings.json vanished");
    return f.prefs;
  };
  rt::Runtime runtime(1, 1);
  timer::spawn_reminder_scheduler(runtime, f.deps);
  EXPECT_TRUE(wait_until([&] { return f.due_count() == 1; }));
  runtime.stop();
}

}  // namespace
}  // namespace kelvaro::test
