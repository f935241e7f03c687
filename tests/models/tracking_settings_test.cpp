#include "models/tracking_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvaro {
namespace {

constexpr std::string_view kDefaultPolicyText =
    R"({"canTrackTime":true,"dailyLimitHours":null,"weeklyLimitHours":null,"disabledTrackingDays":[],)"
    R"("dailyLimitDays":[],"weekStartsOn":1})";

TEST(TrackingSettingsJson, DefaultsAreWrittenWithEveryKeyInOrder) {
  const std::string expected =
      R"({"screenshot_interval_minutes":10,"amount_of_screenshots_per_interval":3,"idle_timeout_seconds":300,)"
      R"("app_tracking_enabled":true,"screenshots_enabled":true,"idle_detection_enabled":true,)"
      R"("keep_idle_mode":"PROMPT","full_url_tracking_enabled":false,"require_notes":false,)"
      R"("location_tracking_enabled":false,"break_duration_secs":3600,"policy":)" +
      std::string(kDefaultPolicyText) + "}";
  EXPECT_EQ(to_json_text(TrackingSettings{}), expected);
  EXPECT_EQ(json::dump(to_json(TrackingPolicy{})), kDefaultPolicyText);
}

TEST(TrackingSettingsJson, NonDefaultValueRoundTrips) {
  TrackingSettings s;
  s.screenshot_interval_minutes = 5;
  s.amount_of_screenshots_per_interval = 0;
  s.idle_timeout_seconds = 30;
  s.app_tracking_enabled = false;
  s.keep_idle_mode = IdleKeepMode::Never;
  s.location_tracking_enabled = true;
  s.break_duration_secs = 900;
  s.policy.can_track_time = false;
  s.policy.daily_limit_hours = 7.5;
  s.policy.weekly_limit_hours = 8.0;
  s.policy.disabled_tracking_days = {"SATURDAY", "SUNDAY"};
  s.policy.daily_limit_days = {"MONDAY"};
  s.policy.week_starts_on = 0;

  const std::string text = to_json_text(s);
  EXPECT_NE(text.find(R"("dailyLimitHours":7.5,"weeklyLimitHours":8.0,)"), std::string::npos) << text;
  auto back = parse_tracking_settings(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(TrackingSettingsJson, NonFiniteLimitIsWrittenAsNull) {
  TrackingPolicy p;
  p.daily_limit_hours = std::numeric_limits<double>::infinity();
  p.weekly_limit_hours = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::dump(to_json(p)), kDefaultPolicyText);
}

TEST(TrackingSettingsJson, ReadingTakesDefaultsAndStoredValuesAsTheyAre) {
  struct Case {
    const char* text;
    TrackingSettings expected;
  };
  TrackingSettings older_release;  // a cache text without break_duration_secs
  older_release.idle_timeout_seconds = 600;
  TrackingSettings short_idle;  // no correction of stored values
  short_idle.idle_timeout_seconds = 30;
  TrackingSettings monday_week;
  monday_week.policy.week_starts_on = 9;
  monday_week.policy.daily_limit_hours = 8.0;

  const Case cases[] = {
      {"{}", TrackingSettings{}},
      {R"({"idle_timeout_seconds":600,"keep_idle_mode":"PROMPT"})", older_release},
      {R"({"idle_timeout_seconds":30})", short_idle},
      {R"({"idleTimeoutSeconds":30,"Idle_Timeout_Seconds":31,"extra":{"a":[1,2]}})", TrackingSettings{}},
      {R"({"policy":{"weekStartsOn":9,"dailyLimitHours":8,"unknown":null}})", monday_week},
      {R"({"policy":{}})", TrackingSettings{}},
  };
  for (const auto& c : cases) {
    auto got = parse_tracking_settings(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(TrackingSettingsJson, UnreadableTextsAreErrors) {
  const char* cases[] = {
      "not json",
      "{} trailing",
      "[]",
      "null",
      R"({"app_tracking_enabled":null})",
      R"({"screenshots_enabled":1})",
      R"({"keep_idle_mode":"always"})",
      R"({"keep_idle_mode":null})",
      R"({"keep_idle_mode":2})",
      R"({"idle_timeout_seconds":-1})",
      R"({"idle_timeout_seconds":1.5})",
      R"({"idle_timeout_seconds":"300"})",
      R"({"break_duration_secs":null})",
      R"({"idle_timeout_seconds":300,"idle_timeout_seconds":600})",
      R"({"policy":null})",
      R"({"policy":true})",
      R"({"policy":{"canTrackTime":null}})",
      R"({"policy":{"canTrackTime":true,"canTrackTime":false}})",
      R"({"policy":{"dailyLimitHours":"8"}})",
      R"({"policy":{"disabledTrackingDays":null}})",
      R"({"policy":{"disabledTrackingDays":["MONDAY",1]}})",
      R"({"policy":{"weekStartsOn":256}})",
      R"({"policy":{"weekStartsOn":-1}})",
      R"({"policy":{"weekStartsOn":1.5}})",
      R"({"policy":{"weekStartsOn":null}})",
      R"({"idle_timeout_seconds":18446744073709551615})",
      R"({"idle_timeout_seconds":86401})",
      R"({"screenshot_interval_minutes":1441})",
      R"({"amount_of_screenshots_per_interval":1001})",
      R"({"break_duration_secs":86401})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_tracking_settings(text)) << text;
  }
}

TEST(TrackingPolicyJson, DuplicateKeyErrorNamesTheKey) {
  auto got = parse_policy(R"({"canTrackTime":true,"canTrackTime":false})");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("canTrackTime"), std::string::npos) << got.error().message;
}

TEST(TrackingPolicyJson, NullLimitsReadAsAbsent) {
  auto got = parse_policy(R"({"dailyLimitHours":null,"weeklyLimitHours":-1})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->daily_limit_hours);
  EXPECT_EQ(got->weekly_limit_hours, -1.0);
}

TEST(IdleKeepModeText, WireAndDisplayTexts) {
  struct Case {
    IdleKeepMode mode;
    const char* wire;
    const char* display;
  };
  for (const auto& c : {Case{IdleKeepMode::Prompt, "PROMPT", "Prompt"}, Case{IdleKeepMode::Always, "ALWAYS", "Always"},
                        Case{IdleKeepMode::Never, "NEVER", "Never"}}) {
    EXPECT_EQ(wire_text(c.mode), c.wire);
    EXPECT_EQ(display_text(c.mode), c.display);
    auto back = idle_keep_mode_from_wire(c.wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.mode);
    EXPECT_FALSE(idle_keep_mode_from_wire(c.display));
  }
}

}  // namespace
}  // namespace kelvaro
