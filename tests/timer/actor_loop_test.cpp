#include "timer/actor_loop.hpp"

#include <algorithm>

#include <gtest/gtest.h>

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

// Stopped, the loop's ticks have nothing to do until the day changes; the first one of the new day announces it
// once, and commands are still served after those ticks.
TEST(TimerLoop, AStoppedTimerAnnouncesTheNewDayAtTheFirstTickOfIt) {
  TzGuard tz("UTC0");
  TimerHarness h(at("2026-01-05T23:59:00Z"));
  rt::Runtime runtime(2, 2);
  auto queue = timer::make_timer_command_queue();
  runtime.spawn(timer::time_actor(h.deps(), queue.receiver));
  ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Stop{})));  // answered once the actor is built
  ASSERT_TRUE(wait_until([&] { return h.stop_done.load() == 1; }));
  const auto ticks_before = h.events.named("timer-tick").size();
  h.clock->advance(std::chrono::seconds(61));
  ASSERT_TRUE(wait_until([&] {
    const auto audit = h.audit();
    return std::find(audit.begin(), audit.end(), "DAY_ROLLOVER by [SYSTEM]") != audit.end();
  }));
  // The tick of the new day goes out just after the rollover is written down.
  ASSERT_TRUE(wait_until([&] { return h.events.named("timer-tick").size() > ticks_before; }));
  EXPECT_EQ(h.events.named("timer-tick").size(), ticks_before + 1);
  ASSERT_TRUE(runtime.block_on(queue.sender.send(timer::Start{"p"})));
  ASSERT_TRUE(wait_until([&] { return h.tracking.load(); }));
  runtime.stop();
  const auto audit = h.audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "DAY_ROLLOVER by [SYSTEM]"), 1);
}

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
