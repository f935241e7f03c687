#include "timer/time_rules.hpp"

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "tz_guard.hpp"

namespace kelvaro::timer {
namespace {

using namespace std::chrono_literals;
using test::kMidnightDstZone;
using test::TzGuard;

UtcTime at(const char* text) {
  return timefmt::parse_rfc3339(text).value();
}

TEST(StorageInstants, FractionsAreCutNotRounded) {
  const auto [s, e] = storage_timestamps(at("2026-01-01T10:00:05.900Z"), at("2026-01-01T10:00:06.100Z"));
  EXPECT_EQ(storage_text(s), "2026-01-01T10:00:05Z");
  EXPECT_EQ(storage_text(e), "2026-01-01T10:00:06Z");
  EXPECT_EQ(storage_duration_secs(at("2026-01-01T10:00:00.900Z"), at("2026-01-01T10:00:10.100Z")), 10);
  EXPECT_EQ(storage_duration_secs(at("2026-01-01T10:00:10Z"), at("2026-01-01T10:00:00Z")), 0);
}

TEST(LocalDates, WeekdaysAndDayArithmetic) {
  EXPECT_EQ(weekday_sunday0(LocalDate{2026, 1, 4}), 0);  // a Sunday
  EXPECT_EQ(weekday_sunday0(LocalDate{2026, 1, 7}), 3);  // a Wednesday
  EXPECT_EQ(to_text(minus_days(LocalDate{2026, 3, 1}, 1)), "2026-02-28");
  EXPECT_EQ(to_text(minus_days(LocalDate{2028, 3, 1}, 1)), "2028-02-29");
  EXPECT_EQ(to_text(minus_days(LocalDate{2026, 1, 2}, 6)), "2025-12-27");
}

struct MidnightCase {
  const char* name;
  const char* tz;
  const char* instant;
  const char* boundary;
  bool warns;
};

class MidnightUtcOf : public ::testing::TestWithParam<MidnightCase> {};

TEST_P(MidnightUtcOf, ResolvesTheLocalDayStart) {
  const MidnightCase& c = GetParam();
  TzGuard tz(c.tz);
  log::Capture cap;
  EXPECT_EQ(storage_text(midnight_utc_of(at(c.instant))), c.boundary);
  bool warned = false;
  for (const auto& r : cap.records()) {
    warned = warned || (r.level == log::Level::Warn &&
                        r.message ==
                            "[timer] midnight_utc_of: midnight non-existent (DST spring-forward), using "
                            "01:00 local as chunk boundary");
  }
  EXPECT_EQ(warned, c.warns);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, MidnightUtcOf,
    ::testing::Values(
        MidnightCase{"FixedPlusOne", "CET-1", "2025-03-09T23:00:05Z", "2025-03-09T23:00:00Z", false},
        // 2026-03-08 local has no 00:00: the day begins at 01:00 local (-03:00).
        MidnightCase{"SkippedMidnight", kMidnightDstZone, "2026-03-08T05:30:00Z", "2026-03-08T04:00:00Z", true},
        // 2026-11-01 local has 00:00 twice: the first one (-03:00) counts.
        MidnightCase{"RepeatedMidnight", kMidnightDstZone, "2026-11-01T04:30:00Z", "2026-11-01T03:00:00Z", false},
        MidnightCase{"DayAfterRepeat", kMidnightDstZone, "2026-11-02T12:00:00Z", "2026-11-02T04:00:00Z", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct DateChangeCase {
  const char* name;
  const char* tz;
  const char* instant;
  const char* change;
};

class NextLocalDateChange : public ::testing::TestWithParam<DateChangeCase> {};

TEST_P(NextLocalDateChange, IsTheFirstSecondOfAnotherLocalDate) {
  const DateChangeCase& c = GetParam();
  TzGuard tz(c.tz);
  const UtcTime change = next_local_date_change(at(c.instant));
  EXPECT_EQ(storage_text(change), c.change);
  EXPECT_EQ(timefmt::day_key(change - 1s), timefmt::day_key(at(c.instant)));
  EXPECT_NE(timefmt::day_key(change), timefmt::day_key(at(c.instant)));
}

// Clocks go back from -02:00 to -03:00 at 00:30 local on the third Sunday of February (2026-02-15): the date is the
// 15th for half an hour, then the 14th again until the second midnight.
constexpr const char* kBackAcrossMidnightZone = "CCC3DDD2,M10.3.0/0,M2.3.0/0:30";

INSTANTIATE_TEST_SUITE_P(
    Zones, NextLocalDateChange,
    ::testing::Values(
        DateChangeCase{"Utc", "UTC0", "2026-01-05T23:59:59.500Z", "2026-01-06T00:00:00Z"},
        DateChangeCase{"FixedPlusOne", "CET-1", "2025-03-09T23:00:00Z", "2025-03-10T23:00:00Z"},
        DateChangeCase{"YearEnd", "CET-1", "2026-12-31T12:00:00Z", "2026-12-31T23:00:00Z"},
        // 2026-03-08 has no local midnight: the 7th ends when the clocks jump to 01:00.
        DateChangeCase{"SkippedMidnight", kMidnightDstZone, "2026-03-07T16:00:00Z", "2026-03-08T04:00:00Z"},
        // The offset changes on the way (01:00 local on 2026-11-01), the date only at the next midnight (-04:00).
        DateChangeCase{"RepeatedHour", kMidnightDstZone, "2026-11-01T03:30:00Z", "2026-11-02T04:00:00Z"},
        DateChangeCase{"BeforeTheBackStep", kBackAcrossMidnightZone, "2026-02-14T22:00:00Z", "2026-02-15T02:00:00Z"},
        DateChangeCase{"BackAcrossMidnight", kBackAcrossMidnightZone, "2026-02-15T02:00:00Z", "2026-02-15T02:30:00Z"},
        DateChangeCase{"SecondMidnight", kBackAcrossMidnightZone, "2026-02-15T02:30:00Z", "2026-02-15T03:00:00Z"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelvaro::timer
