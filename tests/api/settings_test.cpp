#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/settings.hpp"
#include "peer_server.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "printers.hpp"

namespace kelvaro::api {
namespace {

using ::testing::HasSubstr;
namespace demo = test::demo;

Result<TrackingSettings> convert(std::string_view reply) {
  auto parsed = json::parse_strict(reply);
  if (!parsed) return tl::unexpected(parsed.error());
  auto remote = settings::RemoteEffectiveTrackingSettings::from_json(*parsed);
  if (!remote) return tl::unexpected(remote.error());
  return remote->to_tracking_settings();
}

TEST(SettingsConversion, EmptyReplyIsTheBuiltInDefault) {
  auto s = convert("{}");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, TrackingSettings{});
}

TEST(SettingsConversion, Table) {
  using Field = std::function<std::uint64_t(const TrackingSettings&)>;
  const Field interval = [](const TrackingSettings& s) { return s.screenshot_interval_minutes; };
  const Field amount = [](const TrackingSettings& s) { return s.amount_of_screenshots_per_interval; };
  const Field idle = [](const TrackingSettings& s) { return s.idle_timeout_seconds; };
  const Field apps = [](const TrackingSettings& s) { return std::uint64_t{s.app_tracking_enabled}; };
  const Field shots = [](const TrackingSettings& s) { return std::uint64_t{s.screenshots_enabled}; };
  const Field idle_on = [](const TrackingSettings& s) { return std::uint64_t{s.idle_detection_enabled}; };
  const Field keep = [](const TrackingSettings& s) { return static_cast<std::uint64_t>(s.keep_idle_mode); };
  const Field full_url = [](const TrackingSettings& s) { return std::uint64_t{s.full_url_tracking_enabled}; };
  const Field brk = [](const TrackingSettings& s) { return s.break_duration_secs; };
  struct Case {
    const char* reply;
    Field field;
    std::uint64_t want;
  };
  const Case cases[] = {
      {R"({"screenshotIntervalMinutes":0})", interval, 1},
      {R"({"screenshotIntervalMinutes":25})", interval, 25},
      {R"({"idleTimeoutSeconds":30})", idle, 60},
      {R"({"idleTimeoutSeconds":60})", idle, 60},
      {R"({"idleTimeoutSeconds":61})", idle, 61},
      {R"({"amountOfScreenshotsPerInterval":null})", amount, 3},
      {R"({"amountOfScreenshotsPerInterval":0})", amount, 0},
      {R"({"amountOfScreenshotsPerInterval":40})", amount, 40},
      // A flat switch wins over the object, the object over the built-in on.
      {R"({"appTrackingEnabled":false,"tracking":{"appTracking":true}})", apps, 0},
      {R"({"appTrackingEnabled":null,"tracking":{"appTracking":true}})", apps, 1},
      {R"({"tracking":{"appTracking":false}})", apps, 0},
      {R"({"screenshotsEnabled":true,"tracking":{"screenshots":false}})", shots, 1},
      {R"({"tracking":{"screenshots":false}})", shots, 0},
      {R"({"tracking":{}})", shots, 1},
      {R"({"tracking":{}})", idle_on, 1},
      {R"({"tracking":{"idleDetection":false}})", idle_on, 0},
      {R"({"tracking":null})", idle_on, 1},
      {R"({"keepIdleTime":"NEVER"})", keep, static_cast<std::uint64_t>(IdleKeepMode::Never)},
      {R"({"keepIdleTime":"ALWAYS"})", keep, static_cast<std::uint64_t>(IdleKeepMode::Always)},
      {R"({"fullUrlTrackingEnabled":null})", full_url, 0},
      {R"({"fullUrlTrackingEnabled":true})", full_url, 1},
      {R"({"breakDurationSecs":60})", brk, 3600},
  };
  for (const auto& c : cases) {
    auto s = convert(c.reply);
    ASSERT_TRUE(s) << c.reply << ": " << s.error().message;
    EXPECT_EQ(c.field(*s), c.want) << c.reply;
  }
}

TEST(SettingsConversion, UnreadableReplies) {
  for (const char* bad : {
           R"({"keepIdleTime":"always"})",
           R"({"keepIdleTime":null})",
           R"({"keepIdleTime":1})",
           R"({"policy":null})",
           R"({"requireNotes":null})",
           R"({"locationTrackingEnabled":null})",
           R"({"screenshotIntervalMinutes":null})",
           R"({"screenshotIntervalMinutes":-1})",
           R"({"idleTimeoutSeconds":1.5})",
           R"({"tracking":{"screenshots":null}})",
           R"({"tracking":5})",
           R"({"policy":{"canTrackTime":"yes"}})",
           R"([])",
       }) {
    EXPECT_FALSE(convert(bad)) << bad;
  }
  // Integers beyond what a setting can mean are refused, not taken or wrapped.
  const std::pair<const char*, const char*> out_of_range[] = {
      {R"({"idleTimeoutSeconds":18446744073709551615})",
       "invalid value for `idleTimeoutSeconds`: 18446744073709551615 is more than 86400"},
      {R"({"idleTimeoutSeconds":9223372036854775808})",
       "invalid value for `idleTimeoutSeconds`: 9223372036854775808 is more than 86400"},
      {R"({"screenshotIntervalMinutes":1441})",
       "invalid value for `screenshotIntervalMinutes`: 1441 is more than 1440"},
      {R"({"amountOfScreenshotsPerInterval":1001})",
       "invalid value for `amountOfScreenshotsPerInterval`: 1001 is more than 1000"},
  };
  for (const auto& [reply, message] : out_of_range) {
    auto r = convert(reply);
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error().message, message);
  }
  for (const char* at_bound : {R"({"idleTimeoutSeconds":86400})", R"({"screenshotIntervalMinutes":1440})",
                               R"({"amountOfScreenshotsPerInterval":1000})"}) {
    EXPECT_TRUE(convert(at_bound)) << at_bound;
  }

  auto policy = convert(R"({"policy":{"canTrackTime":false,"dailyLimitHours":8.5,"weekStartsOn":0}})");
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_FALSE(policy->policy.can_track_time);
  EXPECT_EQ(policy->policy.daily_limit_hours, 8.5);
  EXPECT_EQ(policy->policy.week_starts_on, 0);
}

class SettingsFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::PeerServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->reset();
    access_ = server_->demo_tokens().first;
    server_->clear_requests();
  }
  ApiRoot root() const { return *ApiRoot::loopback(server_->port()); }
  std::string settings_path() const {
    return "/api/v1/organizations/" + std::string(demo::kOrgId) + "/members/settings/me";
  }

  static test::PeerServer* server_;
  std::string access_;
};
test::PeerServer* SettingsFetch::server_ = nullptr;

TEST_F(SettingsFetch, ReadsAndConvertsTheOrganisationsSettings) {
  server_->set_settings(demo::kOrgId, {{"screenshotIntervalMinutes", 5},
                                       {"idleTimeoutSeconds", 10},
                                       {"keepIdleTime", "ALWAYS"},
                                       {"locationTrackingEnabled", true},
                                       {"tracking", {{"screenshots", false}}},
                                       {"policy", {{"weeklyLimitHours", 40}}}});
  log::Capture capture;
  auto s = settings::get_effective_settings(root(), access_, demo::kOrgId);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->screenshot_interval_minutes, 5u);
  EXPECT_EQ(s->idle_timeout_seconds, 60u);
  EXPECT_EQ(s->keep_idle_mode, IdleKeepMode::Always);
  EXPECT_TRUE(s->location_tracking_enabled);
  EXPECT_FALSE(s->screenshots_enabled);
  EXPECT_TRUE(s->app_tracking_enabled);
  EXPECT_EQ(s->policy.weekly_limit_hours, 40.0);
  EXPECT_EQ(capture.messages("kelvaro_lib::api::auth"),
            std::vector<std::string>{"[settings] loaded effective settings from /members/settings/me"});

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, settings_path());
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + access_);
  EXPECT_EQ(reqs[0].header("x-client-type"), "DESKTOP");
  for (const auto& r : capture.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr(access_)));
}

TEST_F(SettingsFetch, FailuresAreTextsAndLoggedOnce) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {"unauthorised", 401, R"({"code":"TOKEN_EXPIRED"})", "Failed to fetch member settings/me: 401 Unauthorized"},
      {"not found", 404, "", "Failed to fetch member settings/me: 404 Not Found"},
      {"lower-case keep mode", 200, R"({"keepIdleTime":"always"})", "error decoding response body: "},
      {"null policy", 200, R"({"policy":null})", "error decoding response body: "},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    test::Fault f;
    f.action = "status";
    f.path = settings_path();
    f.status = c.status;
    f.body = c.body;
    server_->add_fault(f);
    auto s = settings::get_effective_settings(root(), access_, demo::kOrgId);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message, ::testing::StartsWith(c.want)) << c.name;
    EXPECT_EQ(capture.messages("kelvaro_lib::api::auth"),
              std::vector<std::string>{"[settings] fetch failed: " + s.error().message})
        << c.name;
  }

  server_->clear_requests();
  auto bad = settings::get_effective_settings(root(), access_, "org-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Refusing to call /organizations/{orgId}/members/settings/me with invalid organization id 'org-1'");
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace kelvaro::api
