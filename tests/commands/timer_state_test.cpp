// The timer's state and today's tracked time as the pages read them.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "command_context.hpp"
#include "commands/timer.hpp"
#include "platform/base/json.hpp"

using namespace kelvaro;

namespace {

class TimerStateCommands : public ::testing::Test, public test::AppHarness {};

TEST_F(TimerStateCommands, TimerStateKeysInOrder) {
  EXPECT_EQ(json::dump(*commands::cmd_get_timer_state(test::context_of(app), {})),
            R"({"is_running":false,"project_id":null,"on_break":false})");
  register_timer();
  timer.current_project.set(std::string("p-1"));
  timer.on_break.store(true);
  EXPECT_EQ(json::dump(*commands::cmd_get_timer_state(test::context_of(app), {})),
            R"({"is_running":false,"project_id":"p-1","on_break":true})");
  timer.on_break.store(false);
  timer.tracking.store(true);
  EXPECT_EQ(json::dump(*commands::cmd_get_timer_state(test::context_of(app), {})),
            R"({"is_running":true,"project_id":"p-1","on_break":false})");
}

TEST_F(TimerStateCommands, TodaySecsAreTheSignedInProfilesOrProfileZeros) {
  EXPECT_EQ(commands::cmd_get_today_secs(test::context_of(app), {}), json::OrderedJson(0u));  // no pool registered yet
  register_pool();
  insert_today(0, 100);
  insert_today(0, 50, 3);     // settled locally: not counted
  insert_today(0, 70, 0, 1);  // a break: not counted
  EXPECT_EQ(commands::cmd_get_today_secs(test::context_of(app), {}), json::OrderedJson(100u));
  const auto id = sign_in("u-1");
  insert_today(id, 600);
  EXPECT_EQ(commands::cmd_get_today_secs(test::context_of(app), {}), json::OrderedJson(600u));
}

}  // namespace
