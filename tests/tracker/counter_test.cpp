#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shell_fakes.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"
#include "tracker/actor.hpp"

namespace kelvaro::tracker {
namespace {

struct Second {
  bool any, keyboard, mouse;
};

TEST(ActivityCounter, CountsSecondsFromTheFlags) {
  models::ActivityState s;
  TrackingFlag tracking;
  tracking.store(true);
  const Second seconds[] = {{true, true, false}, {false, false, false}, {true, false, true}, {true, true, true}};
  std::optional<ActivityTickPayload> last;
  for (const auto& sec : seconds) {
    s.any_input->store(sec.any);
    s.keyboard_input->store(sec.keyboard);
    s.mouse_input->store(sec.mouse);
    last = count_second(s, tracking);
    ASSERT_TRUE(last);
    EXPECT_FALSE(s.any_input->load());
    EXPECT_FALSE(s.keyboard_input->load());
    EXPECT_FALSE(s.mouse_input->load());
  }
  EXPECT_EQ(*last, (ActivityTickPayload{3, 4, 75, 2, 2, 50, 50}));
}

TEST(ActivityCounter, NotTrackingLeavesEverythingAsItIs) {
  models::ActivityState s;
  TrackingFlag tracking;
  s.any_input->store(true);
  EXPECT_FALSE(count_second(s, tracking));
  EXPECT_TRUE(s.any_input->load());
  EXPECT_EQ(s.total_seconds->load(), 0u);
}

TEST(ActivityCounter, ASkippedSecondClearsTheFlagsAndCountsNothing) {
  models::ActivityState s;
  TrackingFlag tracking;
  tracking.store(true);
  s.skip_next_tick->store(true);
  s.any_input->store(true);
  s.mouse_input->store(true);
  EXPECT_FALSE(count_second(s, tracking));
  EXPECT_FALSE(s.any_input->load());
  EXPECT_FALSE(s.mouse_input->load());
  EXPECT_FALSE(s.skip_next_tick->load());
  EXPECT_EQ(s.total_seconds->load(), 0u);
  s.any_input->store(true);
  EXPECT_EQ(*count_second(s, tracking), (ActivityTickPayload{1, 1, 100, 0, 0, 0, 0}));
}

TEST(ActivityCounter, Percentages) {
  struct Case {
    std::uint32_t active, total, keyboard, mouse;
    ActivityTickPayload expected;
  };
  const Case cases[] = {
      {5, 7, 0, 0, {5, 7, 71, 0, 0, 0, 0}},                                     // truncated, not rounded
      {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}},                                      // no division by zero
      {3, 10, 9, 5, {3, 10, 30, 9, 5, 30, 30}},                                 // keyboard and mouse capped at percent
      {12, 10, 0, 0, {12, 10, 100, 0, 0, 0, 0}},                                // more active than total: 100
      {UINT32_MAX, UINT32_MAX, 1, 0, {UINT32_MAX, UINT32_MAX, 1, 1, 0, 0, 0}},  // x100 saturates
  };
  for (const auto& c : cases) EXPECT_EQ(make_payload(c.active, c.total, c.keyboard, c.mouse), c.expected);
}

TEST(ActivityCounter, PayloadKeysInOrder) {
  EXPECT_EQ(to_json(ActivityTickPayload{1, 2, 50, 1, 0, 50, 0}).dump(),
            R"({"active_seconds":1,"total_seconds":2,"percent":50,"keyboard_active_seconds":1,)"
            R"("mouse_active_seconds":0,"keyboard_percent":50,"mouse_percent":0})");
}

TEST(ActivityCounter, TheTaskSendsTheTickToMainWithItsKeysInOrder) {
  auto events = std::make_shared<test::FakeEventSink>();
  models::ActivityState state;
  TrackingFlag tracking;
  tracking.store(true);
  state.any_input->store(true);
  state.keyboard_input->store(true);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, activity_actor({.events = events, .state = state, .tracking = tracking}),
                        boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // The first tick comes at once.
  const bool ticked = test::wait_until([&] { return events->count("activity-tick") > 0; });
  io.stop();
  runner.join();
  ASSERT_TRUE(ticked);
  const auto tick = events->emitted().front();
  EXPECT_EQ(tick.target, "main");
  EXPECT_EQ(tick.text(), R"({"active_seconds":1,"total_seconds":1,"percent":100,"keyboard_active_seconds":1,)"
                         R"("mouse_active_seconds":0,"keyboard_percent":100,"mouse_percent":0})");
}

// The window's end of the counter: records what it is sent, and after a tick runs `after_tick` once (the counter has
// read the clock for that second and not yet armed its next wait).
class SteppingSink final : public shell::EventSink {
 public:
  Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    return sink.emit_all(event, payload);
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    auto sent = sink.emit_to(label, event, payload);
    if (auto step = std::exchange(after_tick, nullptr)) step();
    return sent;
  }
  test::FakeEventSink sink;
  std::function<void()> after_tick;
};

TEST(ActivityCounter, PacedByTheTimerItCountsAfterEachTimerTickAndAloneWhenTheTimerStalls) {
  auto events = std::make_shared<SteppingSink>();
  auto clock = std::make_shared<TestClock>();
  models::ActivityState state;
  TrackingFlag tracking;
  tracking.store(true);
  auto pace = std::make_shared<rt::WaitSignal>();
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, activity_actor({.events = events, .state = state, .tracking = tracking, .pace = pace, .clock = clock}),
      boost::asio::detached);
  // The test's thread runs the counter, each time until it waits again.
  const auto counted = [&](std::uint32_t seconds) {
    return test::wait_until([&] {
      io.poll();
      return state.total_seconds->load() == seconds;
    });
  };
  io.poll();
  EXPECT_EQ(events->sink.count("activity-tick"), 0u);
  // Each timer tick is one counted second, right after it.
  pace->notify_waiters();
  EXPECT_TRUE(counted(1));
  // The timer stalls after its next tick: 2 s pass by the clock with no tick, and the counter does not stop (that
  // tick's second, then one alone).
  events->after_tick = [&] { clock->advance(kTimerStall); };
  pace->notify_waiters();
  EXPECT_TRUE(counted(3));
  // Alone, it counts again only after another stall: nothing more at once.
  io.poll();
  EXPECT_EQ(state.total_seconds->load(), 3u);
  EXPECT_EQ(events->sink.count("activity-tick"), 3u);
}

}  // namespace
}  // namespace kelvaro::tracker
