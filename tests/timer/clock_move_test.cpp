// The wall clock moved under a running timer: set back or forward by the user or a time service, or running on
// through a suspend. Whatever was worked stays stored, and nothing is stored that did not happen.
#include <gtest/gtest.h>

#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

using timer::Break;
using timer::Start;
using timer::Stop;

// Local time of Berlin: UTC+1 in winter.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// The stored rows, one line each: what a slot covers, for how long, under which day, and its upload state.
std::vector<std::string> slot_lines(TimerHarness& h) {
  std::vector<std::string> out;
  for (const auto& r : h.rows()) {
    out.push_back(r.time_type + " " + r.started_at + " " + r.ended_at + " " + std::to_string(r.duration_secs) + "s " +
                  r.local_date + " synced=" + std::to_string(r.synced));
  }
  return out;
}

std::vector<std::string> idle_lines(TimerHarness& h) {
  auto conn = h.pool.acquire().value();
  return conn
      ->query("SELECT started_at, ended_at, duration_secs FROM idle_periods ORDER BY id",
              [](const db::Row& r) -> Result<std::string> {
                std::string line = r.text("started_at") + " " + r.text("ended_at") + " " +
                                   std::to_string(r.i64("duration_secs")) + "s";
                if (r.error()) return kelvaro::fail(*r.error());
                return line;
              })
      .value();
}

enum class During { Work, Break, IdlePause };

struct StepBackCase {
  const char* name;
  const char* zone;
  const char* start;  // UTC
  int before;         // seconds worked before the step (the break or the pause comes after them)
  During during;
  int step_back;  // seconds the wall clock is set back
  int after;      // seconds until the Stop (with input)
  std::vector<std::string> slots;
  std::vector<std::string> idle;
};

class TimerClockSetBack : public ::testing::TestWithParam<StepBackCase> {};

TEST_P(TimerClockSetBack, KeepsWhatWasWorkedAndGoesOnFromTheNewTime) {
  const auto& c = GetParam();
  TzGuard tz(c.zone);
  TimerHarness h(at(c.start));
  h.command(Start{"p"});
  h.run(c.before);
  if (c.during == During::Break) {
    h.command(Break{});
    h.run(60);
  } else if (c.during == During::IdlePause) {
    h.user_present = false;
    h.run(360);  // paused at the last input, five minutes before
    ASSERT_TRUE(h.actor().session().idle_window_opened);
    h.user_present = true;
  }
  h.clock->set_utc(h.clock->utc_now() - std::chrono::seconds(c.step_back));
  h.run(c.after);
  if (c.during == During::IdlePause) {
    // The user is back although the listener's newer input carries earlier wall times than the pause.
    EXPECT_TRUE(h.windows.exists("idle"));
  } else if (c.during == During::Work) {
    EXPECT_TRUE(h.tracking.load());
    // The page's clock goes on counting the new day's time.
    const auto tick = h.events.named("timer-tick").back().payload;
    EXPECT_EQ(tick["is_running"], true);
  }
  h.command(Stop{});

  EXPECT_EQ(slot_lines(h), c.slots);
  EXPECT_EQ(idle_lines(h), c.idle);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TimerClockSetBack,
    ::testing::Values(
        StepBackCase{"FiveSeconds",
                     "UTC0",
                     "2026-01-05T09:00:00Z",
                     75,
                     During::Work,
                     5,
                     60,
                     {"WORK 2026-01-05T09:00:00Z 2026-01-05T09:01:15Z 75s 2026-01-05 synced=0",
                      "WORK 2026-01-05T09:01:11Z 2026-01-05T09:02:10Z 59s 2026-01-05 synced=0"},
                     {}},
        // 00:01:11 local, 75 s of work (the 60 s save stored), the clock set back 480 s to 23:54:26 the day before,
        // Stop at 00:00:45.
        StepBackCase{"LongerThanTheChunkAcrossLocalMidnight",
                     kBerlin,
                     "2026-01-05T23:01:11Z",
                     75,
                     During::Work,
                     480,
                     379,
                     {"WORK 2026-01-05T22:54:27Z 2026-01-05T23:00:00Z 333s 2026-01-05 synced=0",
                      "WORK 2026-01-05T23:00:00Z 2026-01-05T23:00:45Z 45s 2026-01-06 synced=0",
                      "WORK 2026-01-05T23:01:11Z 2026-01-05T23:02:26Z 75s 2026-01-06 synced=0"},
                     {}},
        // 23:58 local, past midnight for two minutes, then set back three minutes to 23:59 the day before.
        StepBackCase{"BackIntoTheDayBefore",
                     kBerlin,
                     "2026-01-05T22:58:00Z",
                     240,
                     During::Work,
                     180,
                     120,
                     {"WORK 2026-01-05T22:58:00Z 2026-01-05T23:00:00Z 120s 2026-01-05 synced=0",
                      "WORK 2026-01-05T22:59:01Z 2026-01-05T23:00:00Z 59s 2026-01-05 synced=0",
                      "WORK 2026-01-05T23:00:00Z 2026-01-05T23:02:00Z 120s 2026-01-06 synced=0",
                      "WORK 2026-01-05T23:00:00Z 2026-01-05T23:01:00Z 60s 2026-01-06 synced=0"},
                     {}},
        // 20 s into the second chunk, set back a minute: behind the ten-minute boundary the first chunk ended at.
        StepBackCase{"BehindTheChunkBoundary",
                     "UTC0",
                     "2026-01-05T09:00:00Z",
                     620,
                     During::Work,
                     60,
                     100,
                     {"WORK 2026-01-05T09:00:00Z 2026-01-05T09:10:00Z 600s 2026-01-05 synced=0",
                      "WORK 2026-01-05T09:09:21Z 2026-01-05T09:11:00Z 99s 2026-01-05 synced=0",
                      "WORK 2026-01-05T09:10:00Z 2026-01-05T09:10:20Z 20s 2026-01-05 synced=0"},
                     {}},
        StepBackCase{"DuringABreak",
                     "UTC0",
                     "2026-01-05T09:00:00Z",
                     120,
                     During::Break,
                     300,
                     60,
                     {"BREAK 2026-01-05T08:58:01Z 2026-01-05T08:59:00Z 59s 2026-01-05 synced=0",
                      "WORK 2026-01-05T09:00:00Z 2026-01-05T09:02:00Z 120s 2026-01-05 synced=0",
                      "BREAK 2026-01-05T09:02:00Z 2026-01-05T09:03:00Z 60s 2026-01-05 synced=0"},
                     {}},
        // Nothing of a pause is stored before its answer: the pause and the work before it move with the clock,
        // each keeping its length (60 s of work, 370 s away).
        StepBackCase{"DuringAnIdlePause",
                     "UTC0",
                     "2026-01-05T09:00:00Z",
                     60,
                     During::IdlePause,
                     600,
                     10,
                     {"WORK 2026-01-05T08:50:00Z 2026-01-05T08:51:00Z 60s 2026-01-05 synced=0"},
                     {"2026-01-05T08:51:00Z 2026-01-05T08:57:10Z 370s"}}),
    [](const auto& i) { return std::string(i.param.name); });

// A clock set forward with no suspend behind it is a change of the clock, not sleep; a real suspend still is.
struct ForwardCase {
  const char* name;
  bool suspended;  // the machine slept (boot time ran on), rather than the wall clock being set
  bool idle_window;
  std::vector<std::string> slots;
  std::vector<std::string> idle;
};

class TimerClockForward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(TimerClockForward, TellsASuspendFromAClockChange) {
  const auto& c = GetParam();
  TzGuard tz("UTC0");
  TimerHarness h;
  h.command(Start{"p"});
  h.run(300);
  if (c.suspended) {
    h.sleep(7200);
  } else {
    h.clock->set_utc(h.clock->utc_now() + std::chrono::hours(2));
  }
  h.run(300);
  EXPECT_EQ(h.windows.exists("idle"), c.idle_window);
  EXPECT_EQ(h.tracking.load(), !c.idle_window);
  h.command(Stop{});
  EXPECT_EQ(slot_lines(h), c.slots);
  EXPECT_EQ(idle_lines(h), c.idle);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, TimerClockForward,
    ::testing::Values(ForwardCase{"SetForwardTwoHours",
                                  false,
                                  false,
                                  {"WORK 2026-01-05T09:00:00Z 2026-01-05T09:05:00Z 300s 2026-01-05 synced=0",
                                   "WORK 2026-01-05T11:05:01Z 2026-01-05T11:10:00Z 299s 2026-01-05 synced=0"},
                                  {}},
                      ForwardCase{"SuspendedTwoHours",
                                  true,
                                  true,
                                  {"WORK 2026-01-05T09:00:00Z 2026-01-05T09:05:00Z 300s 2026-01-05 synced=0"},
                                  {"2026-01-05T09:05:00Z 2026-01-05T11:10:00Z 7500s"}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvaro::test
