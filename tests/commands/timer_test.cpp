#include "commands/timer.hpp"

#include <gtest/gtest.h>

#include "test_clock.hpp"
#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

using commands::kChannelClosedText;
using commands::kTimedOutText;
using commands::StartTimerError;

TEST(TimerCommands, FullQueueTimesOutAndClosedQueueSaysSo) {
  rt::Runtime runtime(2, 1);
  auto queue = timer::make_timer_command_queue();
  auto db = std::make_shared<FaultySlotDb>(nullptr);
  commands::TimerCommandContext ctx{
      queue.sender, {}, nullptr, std::make_shared<TestClock>(), [] { return 7; }, std::chrono::milliseconds(20)};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue.sender.try_send(timer::Stop{}));
  EXPECT_FALSE(queue.sender.try_send(timer::Stop{}));  // capacity 8

  EXPECT_EQ(runtime.block_on(commands::stop_worker_timer(ctx)), tl::unexpected(std::string(kTimedOutText)));
  EXPECT_EQ(runtime.block_on(commands::break_worker_timer(ctx)), tl::unexpected(std::string(kTimedOutText)));
  const auto start = runtime.block_on(commands::start_worker_timer(ctx, "p"));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), (StartTimerError{std::string(kTimedOutText), std::nullopt}));
  EXPECT_EQ(json::dump(commands::to_json(start.error())),
            "{\"message\":\"Timer command timed out — backend may be busy\"}");

  // Once the actor takes one, a send goes through.
  ASSERT_TRUE(queue.receiver.core().channel.try_receive());
  EXPECT_TRUE(runtime.block_on(commands::start_worker_timer(ctx, "p")));

  queue.receiver.core().channel.close();
  EXPECT_EQ(runtime.block_on(commands::stop_worker_timer(ctx)), tl::unexpected(std::string(kChannelClosedText)));
}

struct PreCheckCase {
  const char* name;
  std::function<void(TrackingPolicy&)> policy;
  std::int64_t stored_today;
  bool signed_in;
  std::optional<std::string> refusal;
  bool profile_looked_up;
};

class StartPreCheck : public ::testing::TestWithParam<PreCheckCase> {};

TEST_P(StartPreCheck, RefusesOrQueues) {
  const auto& c = GetParam();
  TzGuard tz("UTC0");
  TimerHarness h;  // Monday 2026-01-05
  if (c.stored_today > 0) h.insert_slot("2026-01-05", c.stored_today);
  h.settings.with([&](TrackingSettings& s) { c.policy(s.policy); });
  rt::Runtime runtime(2, 1);
  auto queue = timer::make_timer_command_queue();
  int lookups = 0;
  commands::TimerCommandContext ctx{queue.sender, h.settings, h.faulty, h.clock, [&]() -> std::optional<std::int64_t> {
                                      ++lookups;
                                      return c.signed_in ? std::optional<std::int64_t>(7) : std::nullopt;
                                    }};
  const auto r = runtime.block_on(commands::start_worker_timer(ctx, "proj"));
  EXPECT_EQ(lookups > 0, c.profile_looked_up);
  if (c.refusal) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The organization's tracking policy refused this Start: " + *c.refusal);
    EXPECT_EQ(r.error().reason, c.refusal);
    EXPECT_EQ(h.audit(), (std::vector<std::string>{"START_REFUSED reason=" + *c.refusal}));
    EXPECT_FALSE(queue.receiver.core().channel.try_receive());
  } else {
    ASSERT_TRUE(r);
    const auto queued = queue.receiver.core().channel.try_receive();
    ASSERT_TRUE(queued);
    EXPECT_EQ(std::get<timer::Start>(*queued).project_id, "proj");
  }
  EXPECT_EQ(h.logged(log::Level::Warn, "[timer] no current profile — hour caps not checked at Start"),
            !c.signed_in && c.profile_looked_up);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, StartPreCheck,
    ::testing::Values(
        PreCheckCase{"DefaultPolicyTouchesNothing", [](auto&) {}, 0, true, std::nullopt, false},
        PreCheckCase{"NotAllowedWithoutTheDatabase", [](auto& p) { p.can_track_time = false; }, 0, true, "NOT_ALLOWED",
                     false},
        PreCheckCase{"WeekdayLocked", [](auto& p) { p.disabled_tracking_days = {"MONDAY"}; }, 0, true, "WEEKDAY_LOCKED",
                     false},
        PreCheckCase{"DailyLimitReached", [](auto& p) { p.daily_limit_hours = 8.0; }, 28800, true,
                     "DAILY_LIMIT_REACHED", true},
        PreCheckCase{"BelowTheLimit", [](auto& p) { p.daily_limit_hours = 8.0; }, 28799, true, std::nullopt, true},
        PreCheckCase{"NobodySignedIn", [](auto& p) { p.daily_limit_hours = 8.0; }, 28800, false, std::nullopt, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelvaro::test
