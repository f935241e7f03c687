#include "timer/actor.hpp"

#include <gtest/gtest.h>

#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

using timer::Start;
using timer::Stop;

// The activity counter's part: one active second in two, keyboard in one of four, mouse in one of two.
void count_activity(const models::ActivityState& a, int i) {
  a.total_seconds->fetch_add(1);
  if (i % 2 == 0) {
    a.active_seconds->fetch_add(1);
    a.mouse_active_seconds->fetch_add(1);
  }
  if (i % 4 == 0) a.keyboard_active_seconds->fetch_add(1);
}

std::vector<std::int64_t> durations(const std::vector<SlotRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.duration_secs);
  return out;
}

TEST(TimerSession, TwentyFiveMinutesGiveThreeFinalRowsWithFigures) {
  TzGuard tz("UTC0");
  TimerHarness h;
  h.network.set(network::NetworkSnapshot::from_parts("203.0.113.7", std::nullopt));
  h.command(Start{"proj-1"});
  ASSERT_TRUE(h.tracking.load());
  ASSERT_TRUE(h.current_slot.get().has_value());
  EXPECT_TRUE(h.activity.fast_poll->load());
  EXPECT_TRUE(h.activity.input_wanted->get());

  const auto counter = [&](int i) { count_activity(h.activity, i); };
  h.run(125, counter);
  // The open stub carries its last progress save (at 120 s) and stays open.
  auto open = h.rows();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].duration_secs, 120);
  EXPECT_EQ(open[0].synced, 2);
  EXPECT_EQ(open[0].activity_percent, 50);

  h.run(1500 - 125, [&](int i) { count_activity(h.activity, i + 125); });
  h.command(Stop{});

  const auto rows = h.rows();
  ASSERT_EQ(durations(rows), (std::vector<std::int64_t>{600, 600, 300}));
  const char* starts[] = {"2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z", "2026-01-05T09:20:00Z"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].started_at, starts[i]);
    EXPECT_EQ(rows[i].synced, 0);
    EXPECT_EQ(rows[i].activity_percent, 50);
    EXPECT_EQ(rows[i].keyboard_percent, 25);
    EXPECT_EQ(rows[i].mouse_percent, 50);
    EXPECT_EQ(rows[i].tracked_secs, rows[i].duration_secs / 2);
    EXPECT_EQ(rows[i].local_date, "2026-01-05");
    EXPECT_EQ(rows[i].time_type, "WORK");
    EXPECT_EQ(rows[i].project_id, "proj-1");
    EXPECT_EQ(rows[i].profile_id, 7);
    EXPECT_FALSE(rows[i].closed_reason.has_value());
    EXPECT_EQ(rows[i].network_public_ip, "203.0.113.7");
    EXPECT_FALSE(rows[i].network_gateway_mac.has_value());
    EXPECT_EQ(rows[i].network_unavailability_reason, "not_supported");
    EXPECT_EQ(rows[i].client_id.size(), 36u);
  }
  EXPECT_NE(rows[0].client_id, rows[1].client_id);

  // The golden audit sequence of start → rollovers → stop.
  EXPECT_EQ(h.audit(), (std::vector<std::string>{"START_TRACKING by [USER]", "CHUNK_ROLLOVER by [SYSTEM]",
                                                 "CHUNK_ROLLOVER by [SYSTEM]", "STOP_TRACKING by [USER]"}));
  EXPECT_FALSE(h.tracking.load());
  EXPECT_FALSE(h.activity.fast_poll->load());
  EXPECT_FALSE(h.activity.input_wanted->get());
  EXPECT_FALSE(h.current_slot.get().has_value());
  EXPECT_FALSE(h.current_project.get().has_value());
  EXPECT_TRUE(h.explicit_stop.load());
  EXPECT_EQ(h.flush.count.load(), 3);  // two rollovers and the stop
  EXPECT_EQ(h.stop_done.load(), 1);
  EXPECT_EQ(h.sync_wake.load(), 1);  // the stop only, never a rollover

  // Every tick goes to "main" only; the last one reports the stopped day total.
  const auto ticks = h.events.named("timer-tick");
  for (const auto& t : ticks) EXPECT_EQ(t.target, "main");
  EXPECT_EQ(ticks.back().payload["total_secs"], 1500);
  EXPECT_EQ(ticks.back().payload["is_running"], false);
  EXPECT_TRUE(ticks.back().payload["project_id"].is_null());
  EXPECT_EQ(ticks[ticks.size() - 2].payload["total_secs"], 1500);
  EXPECT_EQ(ticks[ticks.size() - 2].payload["is_running"], true);
}

TEST(TimerSession, RolloverTickLateStillCutsAtTheWindow) {
  TimerHarness h;
  h.command(Start{"p"});
  h.run(599);
  h.clock->advance(2s);  // the tick that should have come at 600 s comes at 601 s
  h.actor().on_tick(h.clock->utc_now());
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ended_at, "2026-01-05T09:10:00Z");
  EXPECT_EQ(rows[1].started_at, "2026-01-05T09:10:00Z");
  EXPECT_EQ(h.audit().size(), 2u);  // START_TRACKING, one CHUNK_ROLLOVER
}

TEST(TimerSession, EightHoursOfTicks) {
  TimerHarness h;
  h.command(Start{"p"});
  h.run(8 * 3600);
  h.command(Stop{});
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 48u);
  for (const auto& r : rows) EXPECT_EQ(r.duration_secs, 600);
}

// A counted session's second with nothing to store is taken as a quiet tick (off the blocking pool): it sends its
// "timer-tick" and runs no statement. A second with more to do is left to on_tick with the record untouched.
TEST(TimerSession, OnlySecondsWithNothingToStoreAreQuiet) {
  TzGuard tz("UTC0");
  TimerHarness h;
  h.command(Start{"p"});
  std::vector<int> loud;
  for (int i = 1; i <= 130; ++i) {
    h.clock->advance(1s);
    h.input();
    const int statements = h.faulty->count("");
    const auto ticks = h.events.count("timer-tick");
    const UtcTime last_tick = h.actor().session().last_tick_at;
    if (h.actor().quiet_tick(h.clock->utc_now())) {
      EXPECT_EQ(h.faulty->count(""), statements) << i;
      const auto sent = h.events.named("timer-tick");
      ASSERT_EQ(sent.size(), ticks + 1) << i;
      EXPECT_EQ(sent.back().payload["total_secs"], i);
      EXPECT_EQ(sent.back().payload["is_running"], true);
      continue;
    }
    loud.push_back(i);
    EXPECT_EQ(h.actor().session().last_tick_at, last_tick) << i;
    EXPECT_EQ(h.events.count("timer-tick"), ticks) << i;
    h.actor().on_tick(h.clock->utc_now());
  }
  EXPECT_EQ(loud, (std::vector<int>{60, 120}));  // the progress saves
  EXPECT_EQ(h.flush.count.load(), 0);
}

struct LoudTickCase {
  const char* name;
  const char* start;
  std::function<void(TimerHarness&)> before;  // after the start and 30 counted seconds, up to the tick
};

constexpr const char* kMorning = "2026-01-05T09:00:00Z";

class TimerLoudTick : public ::testing::TestWithParam<LoudTickCase> {};

TEST_P(TimerLoudTick, IsLeftToTheFullTickUntouched) {
  TzGuard tz("UTC0");
  TimerHarness h(at(GetParam().start));
  h.command(Start{"p"});
  h.run(30);
  GetParam().before(h);
  const auto before = h.actor().session();
  const auto events = h.events.emitted().size();
  const int statements = h.faulty->count("");
  EXPECT_FALSE(h.actor().quiet_tick(h.clock->utc_now()));
  const auto& after = h.actor().session();
  EXPECT_EQ(after.last_tick_at, before.last_tick_at);
  EXPECT_EQ(after.last_tick_mono, before.last_tick_mono);
  EXPECT_EQ(after.last_activity_at, before.last_activity_at);
  EXPECT_EQ(after.kept_notice_shown, before.kept_notice_shown);
  EXPECT_EQ(after.chunk_elapsed_secs, before.chunk_elapsed_secs);
  EXPECT_EQ(h.events.emitted().size(), events);
  EXPECT_EQ(h.faulty->count(""), statements);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerLoudTick,
    ::testing::Values(
        LoudTickCase{"IdleThreshold", kMorning,
                     [](TimerHarness& h) {
                       h.settings.with([](TrackingSettings& s) { s.idle_timeout_seconds = 20; });
                       h.clock->advance(20s);
                     }},
        LoudTickCase{"IdleThresholdKeptAsWork", kMorning,
                     [](TimerHarness& h) {
                       h.settings.with([](TrackingSettings& s) {
                         s.idle_timeout_seconds = 20;
                         s.keep_idle_mode = IdleKeepMode::Always;
                       });
                       h.activity.active_seconds->store(5);
                       h.clock->advance(20s);
                     }},
        LoudTickCase{"WallClockSet", kMorning, [](TimerHarness& h) { h.clock->set_utc(h.clock->utc_now() + 5min); }},
        LoudTickCase{"WallClockSetBack", kMorning, [](TimerHarness& h) { h.clock->set_utc(h.clock->utc_now() - 5s); }},
        LoudTickCase{"SleepGap", kMorning, [](TimerHarness& h) { h.clock->suspend(40s); }},
        // The chunk is 289 s old at the last second of the day: no progress save is due at midnight.
        LoudTickCase{"NewDay", "2026-01-05T23:55:10Z",
                     [](TimerHarness& h) {
                       h.run(259);
                       h.clock->advance(1s);
                     }},
        LoudTickCase{"ChunkEnd", kMorning,
                     [](TimerHarness& h) {
                       h.run(569);
                       h.clock->advance(1s);
                     }},
        LoudTickCase{"PolicyTotalsDue", kMorning,
                     [](TimerHarness& h) {
                       h.settings.with([](TrackingSettings& s) { s.policy.weekly_limit_hours = 40.0; });
                       h.clock->advance(1s);
                     }},
        LoudTickCase{"PolicyLimitReached", kMorning,
                     [](TimerHarness& h) {
                       h.settings.with([](TrackingSettings& s) { s.policy.daily_limit_hours = 0.01; });  // 36 s
                       h.run(1);  // totals read, still under the limit
                       h.clock->advance(6s);
                       h.input();
                     }}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct MidnightCase {
  const char* name;
  const char* start;  // UTC
  int run_secs;
  std::vector<std::int64_t> durations;
  std::vector<std::string> dates;
  const char* boundary;
  bool warns;
};

class TimerMidnight : public ::testing::TestWithParam<MidnightCase> {};

TEST_P(TimerMidnight, SplitsTheChunkAtTheLocalDayBoundary) {
  const auto& c = GetParam();
  TzGuard tz(kMidnightDstZone);
  TimerHarness h(at(c.start));
  h.command(Start{"p"});
  h.run(c.run_secs);
  h.command(Stop{});

  const auto rows = h.rows();
  EXPECT_EQ(durations(rows), c.durations);
  std::vector<std::string> dates;
  for (const auto& r : rows) dates.push_back(r.local_date);
  EXPECT_EQ(dates, c.dates);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].ended_at, c.boundary);
  EXPECT_EQ(rows[1].started_at, c.boundary);

  const auto audit = h.audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "DAY_ROLLOVER by [SYSTEM]"), 1);
  const auto rollovers = h.events.named("day-rollover");
  ASSERT_EQ(rollovers.size(), 1u);
  EXPECT_EQ(rollovers[0].target, test::FakeEventSink::kAllWindows);
  EXPECT_EQ(h.logged(log::Level::Warn,
                     "[timer] midnight_utc_of: midnight non-existent (DST spring-forward), using 01:00 local as chunk "
                     "boundary"),
            c.warns);
  // The tick of the rollover starts the new day at 0.
  bool saw_zero_running = false;
  for (const auto& t : h.events.named("timer-tick")) {
    saw_zero_running = saw_zero_running || (t.payload["total_secs"] == 0 && t.payload["is_running"] == true);
  }
  EXPECT_TRUE(saw_zero_running);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, TimerMidnight,
    ::testing::Values(
        // 23:55 local (-04:00) on 2026-03-07; the next local day begins at 01:00 (-03:00) = 04:00Z.
        MidnightCase{"SkippedMidnight",
                     "2026-03-08T03:55:00Z",
                     600,
                     {300, 300},
                     {"2026-03-07", "2026-03-08"},
                     "2026-03-08T04:00:00Z",
                     true},
        // 23:55 local (-03:00) on 2026-10-31; 00:00 comes twice, the first (03:00Z) is the boundary, and the second
        // pass through 00:00 an hour later is the same day.
        MidnightCase{"RepeatedMidnight",
                     "2026-11-01T02:55:00Z",
                     4200,
                     {300, 600, 600, 600, 600, 600, 600, 300},
                     {"2026-10-31", "2026-11-01", "2026-11-01", "2026-11-01", "2026-11-01", "2026-11-01", "2026-11-01",
                      "2026-11-01"},
                     "2026-11-01T03:00:00Z",
                     false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The local date changes while no local midnight passes inside the chunk: the chunk keeps its work and the time
// between the new day's start and the chunk is never stored as work.
struct DateChangeCase {
  const char* name;
  const char* zone;
  const char* start;  // UTC
  int before;         // seconds worked before the change
  int set_back;       // seconds the clock is set back
  const char* zone_after;
  int after;  // seconds worked after the change
  std::vector<std::int64_t> durations;
  std::vector<std::string> starts;
  std::vector<std::string> dates;
};

class TimerDateChange : public ::testing::TestWithParam<DateChangeCase> {};

TEST_P(TimerDateChange, StoresOnlyTheChunksOwnTime) {
  const auto& c = GetParam();
  TzGuard tz(c.zone);
  TimerHarness h(at(c.start));
  h.command(Start{"p"});
  h.run(c.before);
  std::optional<TzGuard> moved;
  if (c.zone_after) moved.emplace(c.zone_after);
  h.clock->set_utc(h.clock->utc_now() - std::chrono::seconds(c.set_back));
  h.run(c.after);
  EXPECT_TRUE(h.tracking.load());
  h.command(Stop{});

  const auto rows = h.rows();
  EXPECT_EQ(durations(rows), c.durations);
  std::vector<std::string> starts, dates;
  for (const auto& r : rows) {
    starts.push_back(r.started_at);
    dates.push_back(r.local_date);
    EXPECT_EQ(r.time_type, "WORK");
    EXPECT_EQ(r.synced, 0);
  }
  EXPECT_EQ(starts, c.starts);
  EXPECT_EQ(dates, c.dates);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, TimerDateChange,
    ::testing::Values(
        // 00:03 on the 6th, two minutes of work, the clock set back 8 minutes to 23:57 on the 5th, then 20 minutes
        // more: the two minutes stay as they were stored, and the rest is stored from the new time on, split at the
        // midnight it passes again (the second of the change itself is not counted).
        DateChangeCase{"ClockSetBackAcrossMidnight",
                       "UTC0",
                       "2026-01-06T00:03:00Z",
                       120,
                       480,
                       nullptr,
                       1200,
                       {179, 600, 120, 420},
                       {"2026-01-05T23:57:01Z", "2026-01-06T00:00:00Z", "2026-01-06T00:03:00Z", "2026-01-06T00:10:00Z"},
                       {"2026-01-05", "2026-01-06", "2026-01-06", "2026-01-06"}},
        // 23:20 on the 5th at UTC-5; at 23:25 the zone becomes UTC+2 (06:25 on the 6th), whose day began hours
        // before the chunk.
        DateChangeCase{"TimeZoneChange",
                       "XXX5",
                       "2026-01-06T04:20:00Z",
                       300,
                       0,
                       "YYY-2",
                       900,
                       {600, 600},
                       {"2026-01-06T04:20:00Z", "2026-01-06T04:30:00Z"},
                       {"2026-01-05", "2026-01-06"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TimerFailures, FailedRolloverKeepsTheSessionAndRetriesEveryTick) {
  TimerHarness h;
  h.command(Start{"p"});
  const auto stub = h.current_slot.get();
  h.run(599);
  h.faulty->fail("time_slots SET synced = ?", 3);  // three finalizes fail: the ticks at 600, 601, 602 s
  h.run(3);
  EXPECT_TRUE(h.tracking.load());
  EXPECT_EQ(h.current_slot.get(), stub);  // the capture actors keep their slot meanwhile
  EXPECT_TRUE(
      h.logged(log::Level::Error, "[timer] chunk rollover: finalize failed — keeping chunk, retrying next tick"));
  h.run(1);  // 603 s: the retry succeeds
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].duration_secs, 600);
  EXPECT_EQ(rows[0].synced, 0);
  EXPECT_EQ(rows[1].started_at, "2026-01-05T09:10:00Z");
  const auto audit = h.audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "CHUNK_ROLLOVER by [SYSTEM]"), 4);
}

TEST(TimerFailures, StallSplitsTheChunkWithCarriedOverPieces) {
  TimerHarness h;
  h.command(Start{"p"});
  h.faulty->fail("time_slots SET synced = ?");  // every rollover fails for 25 minutes
  h.run(1500, [&](int i) { count_activity(h.activity, i); });
  h.faulty->heal();
  h.command(Stop{});
  const auto rows = h.rows();
  ASSERT_EQ(durations(rows), (std::vector<std::int64_t>{600, 600, 300}));
  EXPECT_FALSE(rows[0].closed_reason.has_value());
  EXPECT_EQ(rows[1].closed_reason, "CARRIED_OVER");
  EXPECT_EQ(rows[2].closed_reason, "CARRIED_OVER");
  EXPECT_EQ(rows[0].tracked_secs, 600);  // all counted activity (750 s) lands in the first piece
  EXPECT_EQ(rows[1].tracked_secs, 0);
  for (const auto& r : rows) EXPECT_EQ(r.synced, 0);
}

TEST(TimerFailures, RetriedSplitStoresEachPieceOnce) {
  TimerHarness h;
  h.command(Start{"p"});
  h.faulty->fail("time_slots SET synced = ?");
  h.run(1500);
  h.faulty->heal();
  // The second carried-over piece fails once: the first Stop is dropped, the second stores only the rest.
  h.faulty->fail("INSERT INTO time_slots", 1, 1);
  h.command(Stop{});
  EXPECT_TRUE(h.tracking.load());
  EXPECT_EQ(h.stop_done.load(), 0);
  EXPECT_FALSE(h.explicit_stop.load());
  h.command(Stop{});
  const auto rows = h.rows();
  ASSERT_EQ(durations(rows), (std::vector<std::int64_t>{600, 600, 300}));
  EXPECT_EQ(rows[2].closed_reason, "CARRIED_OVER");
  EXPECT_EQ(rows[2].started_at, "2026-01-05T09:20:00Z");
  const auto audit = h.audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "STOP_TRACKING by [USER]"), 1);
  EXPECT_EQ(h.stop_done.load(), 1);
}

struct VanishCase {
  const char* name;
  int delete_at;  // seconds into the chunk at which the cleanup removes the stub
};

class TimerVanishedStub : public ::testing::TestWithParam<VanishCase> {};

TEST_P(TimerVanishedStub, TimeOfADeletedStubIsStoredAgain) {
  TimerHarness h;
  h.command(Start{"p"});
  h.run(GetParam().delete_at);
  h.exec("DELETE FROM time_slots");
  h.run(600 - GetParam().delete_at);
  const auto rows = h.rows("synced = 0");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].started_at, "2026-01-05T09:00:00Z");
  EXPECT_EQ(rows[0].duration_secs, 600);
  EXPECT_EQ(h.rows("synced = 2").size(), 1u);  // the next chunk's stub
}

INSTANTIATE_TEST_SUITE_P(Moments, TimerVanishedStub,
                         ::testing::Values(VanishCase{"BeforeAProgressSave", 30}, VanishCase{"AfterTheLastSave", 590}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TimerFailures, AbortedStartIsNotAuditedAsAStart) {
  TimerHarness h;
  h.faulty->fail("INSERT INTO time_slots", 1);
  h.command(Start{"p"});
  EXPECT_FALSE(h.tracking.load());
  EXPECT_TRUE(h.rows().empty());
  EXPECT_TRUE(
      h.logged(log::Level::Error, "[timer] start aborted — initial WORK stub insert failed; timer NOT started"));
  EXPECT_TRUE(h.audit().empty());
  const auto ticks = h.events.named("timer-tick");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].payload["is_running"], false);
  EXPECT_EQ(h.current_project.get(), "p");
}

TEST(TimerStop, StopWhileStoppedSignalsAndRecordsTheStop) {
  TimerHarness h;
  h.command(Stop{});
  EXPECT_EQ(h.audit(), (std::vector<std::string>{"STOP_TRACKING by [USER]"}));
  EXPECT_EQ(h.stop_done.load(), 1);
  EXPECT_EQ(h.sync_wake.load(), 1);
  EXPECT_FALSE(h.explicit_stop.load());
  EXPECT_TRUE(h.events.named("timer-tick").empty());
}

TEST(TimerStop, StopInTheStartingSecondLeavesNoRow) {
  TimerHarness h;
  h.command(Start{"p"});
  h.command(Stop{});
  EXPECT_TRUE(h.rows().empty());
  EXPECT_EQ(h.audit(), (std::vector<std::string>{"START_TRACKING by [USER]", "STOP_TRACKING by [USER]"}));
}

TEST(TimerStart, StartReleasesStubsOfAnEarlierSessionAndIgnoresASecondStart) {
  TimerHarness h;
  h.exec(
      "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, synced, "
      "started_at_local_date, client_id) VALUES ('old', 7, '2026-01-04T08:00:00Z', '2026-01-04T08:05:00Z', 300, 2, "
      "'2026-01-04', 'x')");
  h.command(Start{"p"});
  EXPECT_TRUE(h.logged(log::Level::Info, "[timer] recovered 1 stale slots"));
  EXPECT_EQ(h.rows("project_id = 'old' AND synced = 0").size(), 1u);
  h.command(Start{"q"});
  EXPECT_TRUE(
      h.logged(log::Level::Warn,
               "[timer] ignoring Start (running=true, on_break=false, idle_window_opened=false, project_id=q)"));
  EXPECT_EQ(h.rows("synced = 2").size(), 1u);
  EXPECT_EQ(h.current_project.get(), "p");
}

TEST(TimerStopped, DayChangeWhileStoppedRereadsTheTotal) {
  TzGuard tz("UTC0");
  TimerHarness h(at("2026-01-05T23:59:58Z"));
  h.actor();
  h.insert_slot("2026-01-06", 120);
  h.run(1);
  EXPECT_TRUE(h.events.emitted().empty());  // nothing per second while stopped
  h.run(2);
  EXPECT_EQ(h.audit(), (std::vector<std::string>{"DAY_ROLLOVER by [SYSTEM]"}));
  const auto ticks = h.events.named("timer-tick");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].payload["total_secs"], 0);  // profile 0 before any start
}

TEST(TimerPolicy, DailyLimitStopsTheSessionAtTheLimit) {
  TzGuard tz("UTC0");
  TimerHarness h;
  h.insert_slot("2026-01-05", 1200);
  h.settings.with([](TrackingSettings& s) { s.policy.daily_limit_hours = 0.4; });  // 1440 s
  // The application tracker writes its last usage while the slot is still open: once the slot is final the sync
  // loop may send it, and usage written after that would never go out.
  std::vector<std::int64_t> synced_at_flush;
  h.flush.on_flush = [&] {
    for (const auto& r : h.rows("project_id = 'p'")) synced_at_flush.push_back(r.synced);
  };
  h.command(Start{"p"});
  h.run(300);

  // The session's own stub is not counted twice: the stop comes when stored + live reaches 1440 s.
  const auto rows = h.rows("project_id = 'p'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].duration_secs, 240);
  EXPECT_EQ(rows[0].synced, 0);
  EXPECT_EQ(h.audit(),
            (std::vector<std::string>{"START_TRACKING by [USER]", "POLICY_STOPPED_TRACKING reason=DAILY_LIMIT_REACHED",
                                      "STOP_TRACKING by [SYSTEM]"}));
  const auto stopped = h.events.named("tracking-stopped-by-policy");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].target, test::FakeEventSink::kAllWindows);
  EXPECT_EQ(stopped[0].payload, "DAILY_LIMIT_REACHED");
  EXPECT_TRUE(h.logged(log::Level::Info,
                       "[timer] policy no longer permits tracking (DailyLimitReached, day=1440s week=1440s) — "
                       "stopping at the boundary"));
  EXPECT_FALSE(h.tracking.load());
  EXPECT_FALSE(h.explicit_stop.load());
  EXPECT_FALSE(h.current_project.get().has_value());
  EXPECT_EQ(h.stop_done.load(), 0);
  EXPECT_EQ(h.sync_wake.load(), 1);
  EXPECT_EQ(h.flush.count.load(), 1);
  EXPECT_EQ(synced_at_flush, std::vector<std::int64_t>{2});
}

TEST(TimerPolicy, TotalsCheckedBeforeTheClockWasSetBackAreReadAgain) {
  TzGuard tz("UTC0");
  TimerHarness h;
  h.insert_slot("2026-01-05", 1200);
  h.settings.with([](TrackingSettings& s) { s.policy.daily_limit_hours = 0.4; });  // 1440 s
  h.command(Start{"p"});
  h.run(60);
  h.command(Stop{});  // 1260 s stored today
  h.clock->set_utc(h.clock->utc_now() - 1h);
  h.command(Start{"p"});
  h.run(300);
  EXPECT_FALSE(h.tracking.load());
  const auto rows = h.rows("project_id = 'p'");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].duration_secs, 180);  // the later session, stopped at 1260 s + 180 s
}

TEST(TimerPolicy, PermissivePolicyNeverQueriesTotals) {
  TimerHarness h;
  h.command(Start{"p"});
  h.run(180);
  EXPECT_EQ(h.faulty->count("synced NOT IN (?, ?)"), 0);
  h.settings.with([](TrackingSettings& s) { s.policy.weekly_limit_hours = 40.0; });
  h.run(120);                                                 // totals at most once per 60 s
  EXPECT_EQ(h.faulty->count("synced NOT IN (?, ?)"), 2 * 2);  // (day, week) at 181 s and at 241 s
}

}  // namespace
}  // namespace kelvaro::test
