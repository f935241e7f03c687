#include "platform/base/time.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

using namespace std::chrono;
using namespace std::chrono_literals;
namespace tf = kelvaro::timefmt;

namespace {
kelvaro::UtcTime at(std::int64_t unix_s, nanoseconds frac = 0ns) {
  return kelvaro::UtcTime{duration_cast<kelvaro::UtcTime::duration>(seconds{unix_s} + frac)};
}
constexpr std::int64_t k2026 = 1'767'225'600;  // 2026-01-01T00:00:00Z
}  // namespace

TEST(Rfc3339, WritesBothStorageForms) {
  const struct {
    kelvaro::UtcTime t;
    std::string z, full;
  } cases[] = {
      {at(k2026 + 8 * 3600), "2026-01-01T08:00:00Z", "2026-01-01T08:00:00.000000+00:00"},
      // The fraction is cut, never rounded up into the next second.
      {at(k2026 + 59, 999'999'999ns), "2026-01-01T00:00:59Z", "2026-01-01T00:00:59.999999+00:00"},
      {at(k2026, 123'456'789ns), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.123456+00:00"},
      {at(951'782'400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000+00:00"},
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000+00:00"},
      {at(-1, 500ms), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500000+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tf::rfc3339_z(c.t), c.z);
    EXPECT_EQ(tf::rfc3339_full(c.t), c.full);
    EXPECT_EQ(tf::parse_rfc3339(c.full).value(), floor<microseconds>(c.t));
    EXPECT_EQ(tf::parse_rfc3339(c.z).value(), floor<seconds>(c.t));
  }
}

// The form of the heartbeat's timestamp, a screenshot's taken_at and the "sync-completed" payload.
TEST(Rfc3339, ShortestFormKeepsEveryNonZeroDigit) {
  using kelvaro::UtcTime;
  const struct {
    UtcTime t;
    std::string text;
  } cases[] = {
      {at(k2026), "2026-01-01T00:00:00+00:00"},
      {at(k2026 + 8 * 3600), "2026-01-01T08:00:00+00:00"},
      {at(k2026, 500ms), "2026-01-01T00:00:00.500+00:00"},
      {at(k2026, 120ms), "2026-01-01T00:00:00.120+00:00"},
      {at(k2026, 250ms), "2026-01-01T00:00:00.250+00:00"},
      {at(k2026, 123'400us), "2026-01-01T00:00:00.123400+00:00"},
      {at(k2026, 123'456us), "2026-01-01T00:00:00.123456+00:00"},
      {at(k2026, 250'001us), "2026-01-01T00:00:00.250001+00:00"},
      {at(k2026, 1us), "2026-01-01T00:00:00.000001+00:00"},
      {at(k2026, 123'456'789ns), "2026-01-01T00:00:00.123456789+00:00"},
      {at(k2026, 10ns), "2026-01-01T00:00:00.000000010+00:00"},
      {at(k2026, 1ns), "2026-01-01T00:00:00.000000001+00:00"},
      {at(k2026 + 36 * 3600 + 5, 999'999'999ns), "2026-01-02T12:00:05.999999999+00:00"},
      // Around the epoch the fraction still counts up from the whole second below.
      {at(0), "1970-01-01T00:00:00+00:00"},
      {at(0, 1ns), "1970-01-01T00:00:00.000000001+00:00"},
      {at(-1, 999'999'999ns), "1969-12-31T23:59:59.999999999+00:00"},
      {at(-1, 500ms), "1969-12-31T23:59:59.500+00:00"},
      {at(-1), "1969-12-31T23:59:59+00:00"},
      // The last instant the clock can hold, and the first whole second after the first one.
      {UtcTime::max(), "2262-04-11T23:47:16.854775807+00:00"},
      {UtcTime{ceil<seconds>(UtcTime::min().time_since_epoch())}, "1677-09-21T00:12:44+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tf::rfc3339_shortest(c.t), c.text);
    // Within the years the reader holds, the text reads back to the same instant.
    const int year = std::stoi(c.text.substr(0, 4));
    if (year >= 1678 && year <= 2261) {
      EXPECT_EQ(tf::parse_rfc3339(c.text).value(), c.t) << c.text;
    }
  }
}

TEST(Rfc3339, ReadsOffsetsAndAnyFraction) {
  const struct {
    std::string text;
    kelvaro::UtcTime t;
  } cases[] = {
      {"2026-01-01T08:00:00Z", at(k2026 + 8 * 3600)},
      {"2026-01-01t08:00:00z", at(k2026 + 8 * 3600)},
      {"2026-01-01 08:00:00Z", at(k2026 + 8 * 3600)},
      {"2026-01-01T10:00:00+02:00", at(k2026 + 8 * 3600)},
      {"2026-01-01T03:30:00-04:30", at(k2026 + 8 * 3600)},
      {"2026-01-01T08:00:00-00:00", at(k2026 + 8 * 3600)},
      {"2026-01-01T00:00:00.5Z", at(k2026, 500ms)},
      {"2026-01-01T00:00:00.123456789Z", at(k2026, 123'456'789ns)},
      {"2026-01-01T00:00:00.1234567891234Z", at(k2026, 123'456'789ns)},
      {"2026-01-01T01:00:00.25+01:00", at(k2026, 250ms)},
      {"2016-12-31T23:59:60Z", at(1'483'228'800)},
  };
  for (const auto& c : cases) {
    auto r = tf::parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.t) << c.text;
  }
}

TEST(Rfc3339, RefusesGarbage) {
  for (const char* text : {"",
                           "2026-01-01",
                           "2026-01-01T08:00:00",
                           "2026-01-01T08:00Z",
                           "2026-13-01T00:00:00Z",
                           "2026-02-29T00:00:00Z",
                           "2026-01-32T00:00:00Z",
                           "2026-01-01T24:00:00Z",
                           "2026-01-01T00:60:00Z",
                           "2026-01-01T00:00:61Z",
                           "2026-01-01T00:00:00.Z",
                           "2026-01-01T00:00:00+0200",
                           "2026-01-01T00:00:00+24:00",
                           "2026-01-01T00:00:00Z ",
                           " 2026-01-01T00:00:00Z",
                           "2026-01-01X00:00:00Z",
                           "2026-1-01T00:00:00Z",
                           "20260101T000000Z",
                           "2026-01-01T00:00:00ZZ",
                           "garbage"}) {
    auto r = tf::parse_rfc3339(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_NE(r.error().message.find("invalid RFC 3339"), std::string::npos);
    }
  }
}

TEST(Rfc3339, YearsBeyondWhatAnInstantHoldsAreRefused) {
  // The earliest and the latest instants of the years held, in UTC and at the widest offsets that stay inside.
  const struct {
    std::string text;
    std::int64_t unix_s;
  } held[] = {
      {"1678-01-01T00:00:00Z", -9'214'560'000},
      {"1678-01-01T00:00:00-23:59", -9'214'560'000 + (23 * 3600 + 59 * 60)},
      {"2261-12-31T23:59:59Z", 9'214'646'399},
      {"2261-12-31T23:59:59+23:59", 9'214'646'399 - (23 * 3600 + 59 * 60)},
  };
  for (const auto& c : held) {
    auto r = tf::parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(tf::unix_seconds(*r), c.unix_s) << c.text;
  }
  for (const char* text :
       {"0000-01-01T00:00:00Z", "1677-12-31T23:59:59Z", "2262-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
        // Inside the years where they are written, outside them in UTC: written back, they would not read again.
        "1678-01-01T00:00:00+23:59", "2261-12-31T23:59:59-23:59", "2261-12-31T23:59:60.0000010-05:30"}) {
    auto r = tf::parse_rfc3339(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find("invalid RFC 3339"), std::string::npos) << text;
  }
}

TEST(LocalDate, DateAndDayKeyFollowTz) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  const struct {
    const char* tz;
    kelvaro::UtcTime t;
    std::string date;
    tf::DayKey key;
  } cases[] = {
      {"UTC0", at(k2026 - 1), "2025-12-31", {2025, 365}},
      {"EST5", at(k2026 + 4 * 3600), "2025-12-31", {2025, 365}},
      {"EST5", at(k2026 + 5 * 3600), "2026-01-01", {2026, 1}},
      {"JST-9", at(k2026 - 9 * 3600), "2026-01-01", {2026, 1}},
      {"UTC0", tf::parse_rfc3339("2026-12-31T23:30:00Z").value(), "2026-12-31", {2026, 365}},
      {"UTC0", tf::parse_rfc3339("2027-01-01T00:10:00Z").value(), "2027-01-01", {2027, 1}},
      {"UTC0", tf::parse_rfc3339("2028-12-31T12:00:00Z").value(), "2028-12-31", {2028, 366}},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(tf::local_date(c.t), c.date) << c.tz;
    const tf::DayKey key = tf::day_key(c.t);
    EXPECT_EQ(key, c.key) << c.tz << " " << c.date << ": " << key.year << "/" << key.ordinal;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(UnixSeconds, FloorsAndRoundTrips) {
  EXPECT_EQ(tf::unix_seconds(at(k2026, 999ms)), k2026);
  EXPECT_EQ(tf::unix_seconds(at(-1, 1ms)), -1);
  EXPECT_EQ(tf::from_unix_seconds(k2026), at(k2026));
}
