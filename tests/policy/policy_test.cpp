#include "policy/policy.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelvaro::policy {
namespace {

struct Case {
  const char* name;
  TrackingPolicy policy;
  std::uint8_t weekday;  // Monday = 0
  std::int64_t today;
  std::int64_t week;
  std::optional<StartRefusal> expected;
};

TrackingPolicy with(auto&& change) {
  TrackingPolicy p;
  change(p);
  return p;
}

class MayStart : public ::testing::TestWithParam<Case> {};

TEST_P(MayStart, FirstMatchingRuleWins) {
  const Case& c = GetParam();
  EXPECT_EQ(may_start(c.policy, c.weekday, c.today, c.week), c.expected);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Policies, MayStart,
    ::testing::Values(
        Case{"DefaultAllowsAnything", {}, 6, 1'000'000, 10'000'000, std::nullopt},
        Case{"NotAllowedBeforeLimits", with([](auto& p) {
               p.can_track_time = false;
               p.daily_limit_hours = 8.0;
               p.disabled_tracking_days = {"MONDAY"};
             }),
             0, 0, 0, StartRefusal::NotAllowed},
        Case{"SundayIsLockedAsWeekdaySix", with([](auto& p) {
               p.disabled_tracking_days = {"SATURDAY", "SUNDAY"};
             }),
             6, 0, 0, StartRefusal::WeekdayLocked},
        Case{"DayNamesCompareByteForByte", with([](auto& p) { p.disabled_tracking_days = {"sunday"}; }), 6, 0, 0,
             std::nullopt},
        Case{"LockedDayBeatsLimits", with([](auto& p) {
               p.disabled_tracking_days = {"MONDAY"};
               p.daily_limit_hours = 0.0;
             }),
             0, 0, 0, StartRefusal::WeekdayLocked},
        Case{"DailyJustBelow", with([](auto& p) { p.daily_limit_hours = 7.5; }), 2, 26999, 0, std::nullopt},
        Case{"DailyAtLimit", with([](auto& p) { p.daily_limit_hours = 7.5; }), 2, 27000, 0,
             StartRefusal::DailyLimitReached},
        Case{"DailyOnlyOnItsDays", with([](auto& p) {
               p.daily_limit_hours = 8.0;
               p.daily_limit_days = {"MONDAY"};
               p.weekly_limit_hours = 10.0;
             }),
             1, 40000, 40000, StartRefusal::WeeklyLimitReached},
        Case{"DailyBeforeWeekly", with([](auto& p) {
               p.daily_limit_hours = 1.0;
               p.weekly_limit_hours = 1.0;
             }),
             3, 3600, 3600, StartRefusal::DailyLimitReached},
        Case{"ZeroHoursRefusesAtOnce", with([](auto& p) { p.daily_limit_hours = 0.0001; }), 0, 0, 0,
             StartRefusal::DailyLimitReached},
        Case{"NegativeIsAbsent", with([](auto& p) { p.daily_limit_hours = -1.0; }), 0, 999999, 0, std::nullopt},
        Case{"NaNAndInfinityAreAbsent", with([](auto& p) {
               p.daily_limit_hours = kNaN;
               p.weekly_limit_hours = kInf;
             }),
             0, 999999, 999999, std::nullopt},
        Case{"WeeklyAtLimit", with([](auto& p) { p.weekly_limit_hours = 40.0; }), 4, 0, 144000,
             StartRefusal::WeeklyLimitReached}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(PolicyLimits, RoundHalfAwayFromZeroAndSaturate) {
  EXPECT_EQ(limit_secs(0.5 / 3600.0), 1);  // 0.5 s rounds up
  EXPECT_EQ(limit_secs(7.5), 27000);
  EXPECT_EQ(limit_secs(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(limit_secs(std::nullopt), std::nullopt);
}

TEST(PolicyCodes, CodesNamesAndDefault) {
  EXPECT_EQ(refusal_code(StartRefusal::WeeklyLimitReached), "WEEKLY_LIMIT_REACHED");
  EXPECT_EQ(refusal_name(StartRefusal::WeekdayLocked), "WeekdayLocked");
  EXPECT_EQ(day_name(0), "MONDAY");
  EXPECT_EQ(day_name(6), "SUNDAY");
  EXPECT_TRUE(is_default(TrackingPolicy{}));
  EXPECT_FALSE(is_default(with([](auto& p) { p.week_starts_on = 0; })));
}

}  // namespace
}  // namespace kelvaro::policy
