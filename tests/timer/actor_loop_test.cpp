#include "timer/actor_loop.hpp"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "fake_wall_alarm.hpp"
#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

TEST(TimerLoop, DrivesTheActorFromTheQueueAndEndsWithItsSenders) {
  TimerHarness h;
  rt::Runtime runtime(2, 2);
  std::atomic<bool> ended{false};
  std::atomic<int> ticked{0};
  std::atomic<int> started{0};
  {
    auto queue = timer::make_timer_command_queue();
    auto deps = h.deps();
    deps.fire_ticked = [&] { ++ticked; };
    deps.fire_tracking_started = [&] { ++started; };
    auto actor = timer::time_actor(std::move(deps), queue.receiver);
    runtime.spawn([&, task = std::move(actor)]() mutable -> rt::Task<void> {
      co_await std::move(task);
      ended = true;
    });
    ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Start{"p"})));
    ASSERT_TRUE(wait_until([&] { return h.tracking.load(); }));
    EXPECT_TRUE(wait_until([&] { return started.load() == 1; }));
    // Ticks of a counted session are announced once handled (the first a second after the start).
    EXPECT_TRUE(wait_until([&] { return ticked.load() >= 1; }));
    ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Stop{})));
    ASSERT_TRUE(wait_until([&] { return h.stop_done.load() == 1; }));
    EXPECT_FALSE(h.tracking.load());
  }
  EXPECT_TRUE(wait_until([&] { return ended.load(); }));
  // Its ticks and the stop announce no start.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(h.audit(), (std::vector<std::string>{"START_TRACKING by [USER]", "STOP_TRACKING by [USER]"}));
}

// Stopped, the timer is not ticked until its alarm rings at the next local date change; that tick announces the new
// day once and the alarm is set for the following one. A start leaves the alarm for the pace of a second, and the
// stop goes back to it.
TEST(TimerLoop, AStoppedTimerWaitsForTheNextDayAndAnnouncesItOnce) {
  TzGuard tz("UTC0");
  TimerHarness h(at("2026-01-05T23:59:00Z"));
  auto alarm = std::make_shared<FakeWallAlarm>();
  auto deps = h.deps();
  deps.wall_alarm = alarm;
  std::atomic<int> ticked{0};
  deps.fire_ticked = [&] { ++ticked; };
  rt::Runtime runtime(2, 2);
  auto queue = timer::make_timer_command_queue();
  runtime.spawn(timer::time_actor(std::move(deps), queue.receiver));
  ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Stop{})));  // answered once the actor is built
  ASSERT_TRUE(wait_until([&] { return h.stop_done.load() == 1; }));
  ASSERT_TRUE(wait_until([&] { return alarm->armed() == at("2026-01-06T00:00:00Z"); }));
  const auto ticks_before = h.events.named("timer-tick").size();
  h.clock->advance(std::chrono::seconds(59));
  alarm->reach(h.clock->utc_now());  // not yet
  EXPECT_EQ(alarm->armed(), at("2026-01-06T00:00:00Z"));

  h.clock->advance(std::chrono::seconds(2));
  alarm->reach(h.clock->utc_now());
  ASSERT_TRUE(wait_until([&] { return alarm->armed() == at("2026-01-07T00:00:00Z"); }));
  EXPECT_EQ(h.events.named("timer-tick").size(), ticks_before + 1);
  EXPECT_EQ(h.audit(), (std::vector<std::string>{"STOP_TRACKING by [USER]", "DAY_ROLLOVER by [SYSTEM]"}));

  ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Start{"p"})));
  ASSERT_TRUE(wait_until([&] { return h.tracking.load(); }));
  EXPECT_TRUE(wait_until([&] { return ticked.load() >= 1; }));  // ticked every second again
  EXPECT_FALSE(alarm->armed());
  ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Stop{})));
  ASSERT_TRUE(wait_until([&] { return h.stop_done.load() == 2; }));
  EXPECT_TRUE(wait_until([&] { return alarm->armed() == at("2026-01-07T00:00:00Z"); }));
  runtime.stop();
  const auto audit = h.audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "DAY_ROLLOVER by [SYSTEM]"), 1);
}

struct StoppedChange {
  const char* name;
  const char* set_clock;  // the wall clock is set to this, or nullptr
  const char* zone;       // the zone changes to this, or nullptr
  bool new_day;
  const char* next_alarm;
};

class TimerLoopStoppedChange : public ::testing::TestWithParam<StoppedChange> {};

// A set clock or a changed zone rings the alarm before its instant: the day check runs at once, as it would at the
// next second's tick, and the alarm is set for the next date change as things are now.
TEST_P(TimerLoopStoppedChange, IsCheckedAtOnce) {
  const StoppedChange& c = GetParam();
  TzGuard tz("UTC0");
  TimerHarness h(at("2026-01-05T10:00:00Z"));
  h.insert_slot("2026-01-04", 300, 0, 0, 0);
  auto alarm = std::make_shared<FakeWallAlarm>();
  auto deps = h.deps();
  deps.wall_alarm = alarm;
  rt::Runtime runtime(2, 2);
  auto queue = timer::make_timer_command_queue();
  runtime.spawn(timer::time_actor(std::move(deps), queue.receiver));
  ASSERT_TRUE(wait_until([&] { return alarm->armed() == at("2026-01-06T00:00:00Z"); }));
  const int arms = alarm->arms();
  if (c.set_clock) h.clock->set_utc(at(c.set_clock));
  std::optional<TzGuard> zone;
  if (c.zone) zone.emplace(c.zone);
  alarm->change();
  ASSERT_TRUE(wait_until([&] { return alarm->arms() > arms; }));
  EXPECT_EQ(alarm->armed(), at(c.next_alarm));
  runtime.stop();
  const auto ticks = h.events.named("timer-tick");
  if (c.new_day) {
    EXPECT_EQ(h.audit(), (std::vector<std::string>{"DAY_ROLLOVER by [SYSTEM]"}));
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].payload["total_secs"], c.set_clock ? 300 : 0);  // the 4th's total when set back to it
  } else {
    EXPECT_TRUE(h.audit().empty());
    EXPECT_TRUE(ticks.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TimerLoopStoppedChange,
    ::testing::Values(StoppedChange{"ClockSetBackADay", "2026-01-04T10:00:00Z", nullptr, true, "2026-01-05T00:00:00Z"},
                      StoppedChange{"ClockSetWithinTheDay", "2026-01-05T15:00:00Z", nullptr, false,
                                    "2026-01-06T00:00:00Z"},
                      // 10:00Z is 01:00 on the 6th at +15:00, whose next midnight is 09:00Z on the 6th.
                      StoppedChange{"ZoneAcrossMidnight", nullptr, "XXX-15", true, "2026-01-06T09:00:00Z"},
                      StoppedChange{"ZoneWithinTheDay", nullptr, "CET-1", false, "2026-01-05T23:00:00Z"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A command whose handling throws is lost; the loop takes the next one.
TEST(TimerLoop, ACommandThatThrowsEndsOnlyThatCommand) {
  TimerHarness h;
  rt::Runtime runtime(2, 2);
  auto queue = timer::make_timer_command_queue();
  auto deps = h.deps();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  deps.current_profile_id = [lookups, real = deps.current_profile_id] {
    if (lookups->fetch_add(1) == 0) throw std::runtime_error("database is gone");
    return real();
  };
  runtime.spawn(timer::time_actor(std::move(deps), queue.receiver));
  ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Start{"p"})));
  ASSERT_TRUE(wait_until([&] { return lookups->load() == 1; }));
  ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Start{"p"})));
  EXPECT_TRUE(wait_until([&] { return h.tracking.load(); }));
  runtime.stop();
}

TEST(UsageFlush, ReturnsOnTheTrackersAnswerOrAfterTheLimit) {
  rt::Runtime runtime(2, 1);
  auto request = std::make_shared<rt::Notify>();
  auto done = std::make_shared<rt::WaitSignal>();
  timer::SignalUsageFlush alone(runtime.executor(), request, done, std::chrono::milliseconds(30));
  const auto t0 = std::chrono::steady_clock::now();
  alone.request_and_wait();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  EXPECT_TRUE(request->try_take());  // the request stays stored for a busy tracker

  std::atomic<int> flushes{0};
  runtime.spawn([&]() -> rt::Task<void> {
    for (;;) {
      auto next = request->wait();
      co_await std::move(next);
      ++flushes;
      done->notify_waiters();
    }
  });
  timer::SignalUsageFlush answered(runtime.executor(), request, done, std::chrono::seconds(30));
  answered.request_and_wait();
  EXPECT_EQ(flushes.load(), 1);
  // The tracker's loop goes on to wait for the next request on a runtime thread; it must be stopped before the
  // signals it waits on go out of scope.
  runtime.stop();
}

}  // namespace
}  // namespace kelvaro::test
