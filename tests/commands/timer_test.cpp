#include "commands/timer.hpp"

#include <gtest/gtest.h>

#include "command_context.hpp"
#include "db/models/user.hpp"
#include "test_clock.hpp"
#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

using commands::kChannelClosedText;
using commands::kTimedOutText;

// A plain refusal with this text.
tl::unexpected<commands::CommandError> refused(std::string_view text) {
  return tl::unexpected(commands::CommandError(std::string(text)));
}

// A body's context over the harness's store (with the profiles' credential files in its directory), settings and
// clock, with `sender` as the timer's queue.
commands::Context timer_context(TimerHarness& h, timer::TimerCommandSender sender,
                                rt::Duration send_limit = commands::kTimerSendLimit) {
  app::AppHandle app;
  app.registry = std::make_shared<app::Registry>();
  app.clock = h.clock;
  app.registry->pool.set(h.pool.with_profile_root(h.dir.path()));
  app.registry->tracking_settings.set(h.settings);
  app.registry->timer.set(timer::TimerState{std::move(sender)});
  commands::Context ctx = context_of(app);
  ctx.timer_send_limit = send_limit;
  return ctx;
}

TEST(TimerCommands, FullQueueTimesOutAndClosedQueueSaysSo) {
  rt::Runtime runtime(2, 1);
  TimerHarness h;
  auto queue = timer::make_timer_command_queue();
  const commands::Context ctx = timer_context(h, queue.sender, std::chrono::milliseconds(20));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue.sender.try_send(timer::Stop{}));
  EXPECT_FALSE(queue.sender.try_send(timer::Stop{}));  // capacity 8

  EXPECT_EQ(runtime.block_on(commands::stop_worker_timer(ctx, {})), refused(kTimedOutText));
  EXPECT_EQ(runtime.block_on(commands::break_worker_timer(ctx, {})), refused(kTimedOutText));
  const auto start = runtime.block_on(commands::start_worker_timer(ctx, "p"));
  ASSERT_FALSE(start);
  ASSERT_TRUE(start.error().value);
  EXPECT_EQ(json::dump(*start.error().value), "{\"message\":\"Timer command timed out — backend may be busy\"}");

  // Once the actor takes one, a send goes through.
  ASSERT_TRUE(queue.receiver.core().channel.try_receive());
  EXPECT_TRUE(runtime.block_on(commands::start_worker_timer(ctx, "p")));

  queue.receiver.core().channel.close();
  EXPECT_EQ(runtime.block_on(commands::stop_worker_timer(ctx, {})), refused(kChannelClosedText));
}

TEST(TimerCommands, BeforeTheTimerIsUpEveryCommandSaysSo) {
  rt::Runtime runtime(2, 1);
  app::AppHandle app;
  app.registry = std::make_shared<app::Registry>();
  const commands::Context ctx = context_of(app);
  EXPECT_EQ(runtime.block_on(commands::stop_worker_timer(ctx, {})), refused(commands::kNotReadyText));
  EXPECT_EQ(runtime.block_on(commands::break_worker_timer(ctx, {})), refused(commands::kNotReadyText));
  const auto start = runtime.block_on(commands::start_worker_timer(ctx, "p"));
  ASSERT_FALSE(start);
  ASSERT_TRUE(start.error().value);
  EXPECT_EQ(json::dump(*start.error().value), R"({"message":"the timer is not running yet"})");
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
  rt::Runtime runtime(2, 1);
  auto queue = timer::make_timer_command_queue();
  const commands::Context ctx = timer_context(h, queue.sender);
  std::int64_t profile = 7;
  if (c.signed_in) {
    db::User u;
    u.remote_id = "r-7";
    u.email = "member@example.com";
    u.created_at = "2026-01-01T00:00:00Z";
    u.access_token = "access";
    u.refresh_token = "refresh";
    auto saved = db::User::save_as_current(*ctx.app.registry->pool.get(), u);
    ASSERT_TRUE(saved) << saved.error().message;
    profile = saved->id;
  }
  if (c.stored_today > 0) h.insert_slot("2026-01-05", c.stored_today, 0, 0, profile);
  h.settings.with([&](TrackingSettings& s) { c.policy(s.policy); });

  // The pre-check alone: whether it needed the profile at all.
  int lookups = 0;
  const TrackingPolicy pol = h.settings.get().policy;
  const auto pre = commands::refusal_for_start(
      pol, *h.clock,
      [&]() -> std::optional<std::int64_t> {
        ++lookups;
        return c.signed_in ? std::optional<std::int64_t>(profile) : std::nullopt;
      },
      *h.faulty);
  EXPECT_EQ(lookups > 0, c.profile_looked_up);
  EXPECT_EQ(pre ? std::optional<std::string>(policy::refusal_code(*pre)) : std::nullopt, c.refusal);

  const auto r = runtime.block_on(commands::start_worker_timer(ctx, "proj"));
  if (c.refusal) {
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().value);
    EXPECT_EQ(json::dump(*r.error().value),
              json::dump(
                  json::OrderedJson{{"message", "The organization's tracking policy refused this Start: " + *c.refusal},
                                    {"reason", *c.refusal}}));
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
