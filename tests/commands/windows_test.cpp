// Quitting: the session is stopped first, and the program exits even when the timer does not answer.
#include <chrono>

#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "command_context.hpp"
#include "commands/arguments.hpp"
#include "commands/windows.hpp"

using namespace kelvaro;
using test::AppHarness;
using test::context_of;
using namespace std::chrono_literals;

namespace {

class Quit : public ::testing::Test, public test::AppHarness {};

TEST_F(Quit, StopAndQuitStopsOnlyARunningSessionOrBreak) {
  struct Case {
    const char* name;
    bool tracking, on_break, stop_expected;
  };
  for (const Case& c :
       {Case{"idle", false, false, false}, Case{"tracking", true, false, true}, Case{"on break", false, true, true}}) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.register_all();
    h.timer.tracking.store(c.tracking);
    h.timer.on_break.store(c.on_break);
    h.runtime.spawn(commands::stop_and_quit(h.app, 60s));
    if (c.stop_expected) {
      auto cmd = h.next_sent();
      ASSERT_TRUE(cmd);
      EXPECT_TRUE(test::is_stop(*cmd));
      EXPECT_FALSE(h.lifecycle.exit_status());
      h.timer.stop_done->notify_waiters();
    }
    ASSERT_TRUE(test::wait_until([&] { return h.lifecycle.exit_status().has_value(); }));
    EXPECT_EQ(*h.lifecycle.exit_status(), 0);
    EXPECT_TRUE(h.sent().empty());
  }
}

TEST_F(Quit, StopAndQuitWithASilentTimerExitsAfterThreeSeconds) {
  register_all();
  timer.tracking.store(true);
  timer.stop_done->notify_waiters();  // a confirmation nobody awaited must not end the wait
  const auto t0 = std::chrono::steady_clock::now();
  runtime.spawn(commands::stop_and_quit(app));
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.exit_status().has_value(); }, 10s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(*lifecycle.exit_status(), 0);
  ASSERT_EQ(sent().size(), 1u);
}

TEST_F(Quit, ForceQuitExitsAtOnceWithoutStop) {
  register_all();
  timer.tracking.store(true);
  ASSERT_TRUE(commands::cmd_force_quit(context_of(app), {}));
  EXPECT_EQ(lifecycle.exit_status(), 0);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
