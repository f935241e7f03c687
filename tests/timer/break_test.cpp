// Breaks in the timer actor, on a test clock: start, the countdown, the automatic end, sleep during a break, the
// split at local midnight, a Stop during a break and the failures that keep or drop the break.
#include <gtest/gtest.h>

#include "timer/actor.hpp"
#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

using timer::Break;
using timer::Start;
using timer::Stop;

std::vector<SlotRow> breaks(TimerHarness& h) {
  return h.rows("is_break = 1");
}

// Work on "p" from 09:00:00 for two minutes, then a break of `length` seconds at 09:02:00.
void work_then_break(TimerHarness& h, std::uint64_t length) {
  h.settings.with([&](TrackingSettings& s) { s.break_duration_secs = length; });
  h.command(Start{"p"});
  h.run(120);
  h.command(Break{});
}

TEST(TimerBreak, StartsWithTheWorkStoredAndEndsItselfAtItsLength) {
  TimerHarness h;
  work_then_break(h, 900);

  const auto work = h.rows("is_break = 0");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].duration_secs, 120);
  EXPECT_EQ(work[0].synced, 0);
  auto open = breaks(h);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].synced, 2);
  EXPECT_EQ(open[0].time_type, "BREAK");
  EXPECT_EQ(open[0].started_at, "2026-01-05T09:02:00Z");
  EXPECT_TRUE(h.on_break.load());
  EXPECT_FALSE(h.tracking.load());
  EXPECT_FALSE(h.activity.input_wanted->get());  // nothing counts input on a break
  EXPECT_FALSE(h.current_slot.get().has_value());
  EXPECT_EQ(h.current_project.get(), "p");
  EXPECT_EQ(h.audit(), (std::vector<std::string>{"START_TRACKING by [USER]", "STOP_TRACKING by [BREAK]",
                                                 "BREAK_START by [USER]"}));
  EXPECT_EQ(h.flush.count.load(), 2);
  EXPECT_EQ(h.sync_wake.load(), 1);
  EXPECT_EQ(h.events.named("timer-tick").back().text(),
            R"({"total_secs":120,"is_running":false,"project_id":"p","on_break":true,"break_secs":900})");

  // Commands other than Stop leave the break alone.
  h.command(Start{"q"});
  h.command(Break{});
  h.command(timer::KeepIdleTime{});
  EXPECT_TRUE(h.on_break.load());
  EXPECT_EQ(breaks(h).size(), 1u);

  h.run(899);
  EXPECT_TRUE(h.on_break.load());
  const auto ticks = h.events.named("timer-tick");
  EXPECT_EQ(ticks.back().payload["break_secs"], 1);
  EXPECT_EQ(ticks[ticks.size() - 2].payload["break_secs"], 2);
  h.run(1);
  EXPECT_FALSE(h.on_break.load());
  const auto closed = breaks(h);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].duration_secs, 900);
  EXPECT_EQ(closed[0].synced, 0);
  EXPECT_EQ(h.audit().back(), "BREAK_END by [SYSTEM]");
  ASSERT_FALSE(h.notifier.shown().empty());
  EXPECT_EQ(h.notifier.shown().back().body, "Break is over — tracking stopped");
  EXPECT_EQ(h.sync_wake.load(), 2);
  EXPECT_EQ(h.events.named("timer-tick").back().text(),
            R"({"total_secs":120,"is_running":false,"project_id":null,"on_break":false,"break_secs":0})");
  // It does not resume work by itself.
  h.run(10);
  EXPECT_FALSE(h.tracking.load());
}

TEST(TimerBreak, ZeroLengthEndsAtTheFirstTick) {
  TimerHarness h;
  work_then_break(h, 0);
  h.run(1);
  EXPECT_FALSE(h.on_break.load());
  EXPECT_EQ(breaks(h).at(0).duration_secs, 1);
}

struct GapCase {
  const char* name;
  int gap;
  // After the wake-up tick:
  bool still_on_break;
  const char* row_start;
  std::int64_t row_duration;  // once ended
  const char* log;
};

class TimerBreakSleep : public ::testing::TestWithParam<GapCase> {};

TEST_P(TimerBreakSleep, ShortSleepCountsALongOneIsExcluded) {
  const auto& c = GetParam();
  TimerHarness h;
  work_then_break(h, 900);
  h.run(100);
  h.sleep(c.gap);
  EXPECT_TRUE(h.logged(log::Level::Info, c.log));
  EXPECT_EQ(h.on_break.load(), c.still_on_break);
  if (c.still_on_break) {
    // The clock shows the remaining time as it was before the gap.
    EXPECT_EQ(h.events.named("timer-tick").back().payload["break_secs"], 800);
    h.run(799);
    EXPECT_TRUE(h.on_break.load());
    h.run(1);
    EXPECT_FALSE(h.on_break.load());
  }
  const auto row = breaks(h).at(0);
  EXPECT_EQ(row.started_at, c.row_start);
  EXPECT_EQ(row.duration_secs, c.row_duration);
  EXPECT_TRUE(h.rows("is_break = 0 AND started_at > '2026-01-05T09:02:00Z'").empty());  // no work in the gap
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, TimerBreakSleep,
    ::testing::Values(GapCase{"LidClosedTwentyMinutes", 1200, false, "2026-01-05T09:02:00Z", 1300,
                              "[timer] sleep during break (1200s) — counted toward break"},
                      GapCase{"AsleepOverAnHour", 3700, true, "2026-01-05T10:03:40Z", 900,
                              "[timer] abandoned break sleep gap (3700s > 3600s) — excluding from break"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TimerBreak, AcrossMidnightSplitsTheRowAndKeepsTheClock) {
  TzGuard tz("UTC0");
  TimerHarness h(at("2026-01-05T23:28:00Z"));
  work_then_break(h, 3600);  // the break starts at 23:30:00
  h.run(1800);               // 00:00:00
  const auto rows = breaks(h);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].started_at, "2026-01-05T23:30:00Z");
  EXPECT_EQ(rows[0].ended_at, "2026-01-06T00:00:00Z");
  EXPECT_EQ(rows[0].local_date, "2026-01-05");
  EXPECT_EQ(rows[0].synced, 0);
  EXPECT_EQ(rows[1].started_at, "2026-01-06T00:00:00Z");
  EXPECT_EQ(rows[1].local_date, "2026-01-06");
  EXPECT_EQ(rows[1].synced, 2);
  const auto ticks = h.events.named("timer-tick");
  EXPECT_EQ(ticks[ticks.size() - 2].payload["break_secs"], 1801);
  EXPECT_EQ(ticks.back().payload["break_secs"], 1800);
  EXPECT_EQ(ticks.back().payload["total_secs"], 0);  // the new day has no work yet

  h.run(600);
  h.command(Stop{});
  const auto ended = breaks(h);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1].duration_secs, 600);
  EXPECT_EQ(ended[1].synced, 0);
  const auto audit = h.audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "DAY_ROLLOVER by [SYSTEM]"), 1);
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(audit.end() - 2, audit.end()),
            (std::vector<std::string>{"BREAK_END by [USER]", "STOP_TRACKING by [USER]"}));
  EXPECT_FALSE(h.on_break.load());
  EXPECT_EQ(h.stop_done.load(), 1);
  EXPECT_FALSE(h.current_project.get().has_value());
}

TEST(TimerBreak, FailedNewDayStubIsStoredDirectlyAtTheEnd) {
  TzGuard tz("UTC0");
  TimerHarness h(at("2026-01-05T23:28:00Z"));
  work_then_break(h, 3600);
  h.run(1799);
  h.faulty->fail("VALUES (?, ?, ?, ?, ?, ?, 0, 0, 0, 0, ?, 1, 'BREAK', 0)", 1);  // the new-day stub
  h.run(1);
  h.faulty->heal();
  h.run(600);  // 00:10
  h.command(Stop{});
  const auto rows = breaks(h);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].started_at, "2026-01-06T00:00:00Z");
  EXPECT_EQ(rows[1].duration_secs, 600);
  EXPECT_EQ(rows[1].synced, 0);
}

struct BreakFailCase {
  const char* name;
  const char* failing;  // SQL fragment that fails
  bool on_break;
  bool tracking;
  const char* error;
};

class TimerBreakStartFailure : public ::testing::TestWithParam<BreakFailCase> {};

TEST_P(TimerBreakStartFailure, StaysWorkingOrReportsStopped) {
  const auto& c = GetParam();
  TimerHarness h;
  h.command(Start{"p"});
  const auto stub = h.current_slot.get();
  h.run(120);
  h.faulty->fail(c.failing);
  h.command(Break{});
  EXPECT_EQ(h.on_break.load(), c.on_break);
  EXPECT_EQ(h.tracking.load(), c.tracking);
  EXPECT_TRUE(h.logged(log::Level::Error, c.error));
  if (c.tracking) {
    EXPECT_EQ(h.current_slot.get(), stub);
    EXPECT_EQ(h.sync_wake.load(), 0);
  } else {
    EXPECT_FALSE(h.current_slot.get().has_value());
    EXPECT_EQ(h.current_project.get(), "p");
    EXPECT_EQ(h.rows("is_break = 0 AND synced = 0").size(), 1u);
    EXPECT_EQ(h.sync_wake.load(), 1);
    EXPECT_EQ(h.flush.count.load(), 1);
    EXPECT_FALSE(h.explicit_stop.load());
    EXPECT_EQ(h.events.named("timer-tick").back().payload["on_break"], false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TimerBreakStartFailure,
    ::testing::Values(BreakFailCase{"WorkNotClosed", "time_slots SET synced = ?", false, true,
                                    "[timer] Break: WORK finalize failed — staying in WORK, not entering break"},
                      BreakFailCase{"BreakStubNotStored", "0, 0, 0, 0, ?, 1, 'BREAK'", false, false,
                                    "[timer] Break: BREAK stub insert failed — not entering break (WORK already "
                                    "finalized); reporting stopped"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TimerBreak, RowThatCannotBeClosedKeepsTheBreakForARetry) {
  TimerHarness h;
  work_then_break(h, 300);
  h.run(60);
  h.faulty->fail("time_slots SET synced = ?");
  h.command(Stop{});
  EXPECT_TRUE(h.on_break.load());
  EXPECT_EQ(h.stop_done.load(), 0);
  EXPECT_TRUE(
      h.logged(log::Level::Error, "[timer] Stop on break: BREAK finalize failed — keeping break state for retry"));
  h.run(240);
  EXPECT_TRUE(h.on_break.load());
  EXPECT_TRUE(h.logged(log::Level::Error, "[timer] break auto-end: BREAK finalize failed — retrying next tick"));
  h.faulty->heal();
  h.run(1);
  EXPECT_FALSE(h.on_break.load());
  EXPECT_EQ(breaks(h).at(0).duration_secs, 301);
}

}  // namespace
}  // namespace kelvaro::test
