// Bringing settings into force: what is cached and published on a fetch, what a failed fetch leaves to the caller,
// and the wording of the line for each occasion.
#include "settings/in_force.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "platform/base/log.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

using namespace kelvaro;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr std::string_view kTarget = "test::settings";
const std::string kOrg = "0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d";

TEST(SettingsLine, EachOccasionHasItsWording) {
  TrackingSettings s;
  s.amount_of_screenshots_per_interval = 5;
  s.screenshot_interval_minutes = 20;
  s.idle_timeout_seconds = 600;
  s.app_tracking_enabled = false;
  s.idle_detection_enabled = false;
  const struct {
    settings::Occasion occasion;
    std::string line;
  } cases[] = {
      {settings::Occasion::Periodic,
       "[settings] screenshot interval: fixed 10min, amount: 5, legacy_interval: 20min, idle: 600s, app_tracking: "
       "false, screenshots: true, idle_detection: false"},
      {settings::Occasion::SignIn,
       "[settings] screenshot interval: fixed 10min, screenshots_per_interval: 5, legacy_interval: 20min, idle: 600s, "
       "app_tracking: false, screenshots: true, idle_detection: false"},
      {settings::Occasion::Refreshed,
       "[settings] refreshed for org " + kOrg +
           " \u2014 screenshot: fixed 10min, amount: 5, legacy_interval: 20min, idle: 600s, app_tracking: false, "
           "screenshots: true, idle_detection: false"},
      {settings::Occasion::Applied,
       "[settings] applied for org " + kOrg +
           " \u2014 screenshot: fixed 10min, amount: 5, legacy_interval: 20min, idle: 600s, app_tracking: false, "
           "screenshots: true, idle_detection: false"},
      {settings::Occasion::Pushed,
       "[realtime] applied \u2014 idle=600s, screenshot=fixed 10min, amount=5, legacy_interval=20min, "
       "app_tracking=false, screenshots=true, idle_detection=false"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    settings::log_in_force(kTarget, c.occasion, kOrg, s);
    EXPECT_THAT(capture.messages(kTarget), ElementsAre(c.line));
  }
}

class BringIntoForce : public ::testing::Test {
 protected:
  void SetUp() override {
    db::User u;
    u.remote_id = "u-1";
    u.email = "e@example.org";
    u.name = "E";
    u.access_token = "token-1";
    u.refresh_token = "refresh-1";
    u.created_at = "2026-01-01T00:00:00Z";
    u.member_id = "m-1";
    auto stored = db::User::save_as_current(pool, u);
    ASSERT_TRUE(stored) << stored.error().message;
    user = *stored;
    user.access_token = u.access_token;
    in_force_before.idle_timeout_seconds = 77;
    cells.settings->set(in_force_before);
  }
  settings::Source source(Result<TrackingSettings> answer) {
    return {pool,
            [this, answer](const std::string& token, const std::string& org, const std::optional<std::string>& member) {
              asked.push_back(token + " " + org + " " + member.value_or("-"));
              return answer;
            },
            std::nullopt, clock};
  }
  std::optional<TrackingSettings> cached() const { return settings::cached(pool, user.id, kOrg); }

  test::TempDir tmp;
  db::Pool pool = db::init_db_at(tmp.path())->with_profile_root(tmp.path());
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  db::User user;
  std::vector<std::string> asked;
  TrackingSettings in_force_before;
  settings::InForce cells{SharedValue<TrackingSettings>(), SharedValue<std::optional<std::string>>()};
  log::Capture capture;
};

TEST_F(BringIntoForce, FetchedSettingsAreCachedThenPutInForceWithTheirOrganisation) {
  TrackingSettings fresh;
  fresh.idle_timeout_seconds = 600;
  auto done = settings::bring_into_force(source(fresh), cells, user, kOrg, kTarget, settings::Occasion::Applied,
                                         [](const Error&) -> std::optional<TrackingSettings> {
                                           ADD_FAILURE() << "no fallback after a good fetch";
                                           return std::nullopt;
                                         });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, fresh);
  EXPECT_THAT(asked, ElementsAre("token-1 " + kOrg + " m-1"));
  EXPECT_EQ(cached(), fresh);
  EXPECT_EQ(cells.settings->get(), fresh);
  EXPECT_EQ(cells.org_id->get(), kOrg);
  EXPECT_EQ(capture.messages(kTarget).size(), 1u);
}

TEST_F(BringIntoForce, AFailedFetchIsTheCallersToAnswer) {
  TrackingSettings instead;
  instead.idle_timeout_seconds = 42;
  const struct {
    const char* what;
    bool has_fallback;
    std::optional<TrackingSettings> fallback_gives;
  } cases[] = {
      {"no fallback", false, std::nullopt},
      {"a fallback with nothing to offer", true, std::nullopt},
      {"a fallback's settings", true, instead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    cells.settings->set(in_force_before);
    cells.org_id->set(std::nullopt);
    std::vector<std::string> errors;
    settings::Fallback fallback;
    if (c.has_fallback) {
      fallback = [&](const Error& e) {
        errors.push_back(e.message);
        return c.fallback_gives;
      };
    }
    auto done = settings::bring_into_force(source(fail("down")), cells, user, kOrg, kTarget,
                                           settings::Occasion::Applied, fallback);
    EXPECT_EQ(errors, c.has_fallback ? std::vector<std::string>{"down"} : std::vector<std::string>{});
    EXPECT_EQ(cached(), std::nullopt);  // only fetched settings are cached
    if (c.fallback_gives) {
      ASSERT_TRUE(done);
      EXPECT_EQ(cells.settings->get(), instead);
      EXPECT_EQ(cells.org_id->get(), kOrg);
      EXPECT_EQ(capture.messages(kTarget).size(), 1u);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, "down");
      EXPECT_EQ(cells.settings->get(), in_force_before);
      EXPECT_EQ(cells.org_id->get(), std::nullopt);
      EXPECT_THAT(capture.messages(kTarget), IsEmpty());
    }
  }
}

// Before set-up registers the cells, and for callers that leave the organisation as it is.
TEST_F(BringIntoForce, CellsLeftOutAreLeftAlone) {
  TrackingSettings fresh;
  fresh.idle_timeout_seconds = 600;
  ASSERT_TRUE(settings::bring_into_force(source(fresh), {cells.settings, std::nullopt}, user, kOrg, kTarget,
                                         settings::Occasion::Pushed));
  EXPECT_EQ(cells.settings->get(), fresh);
  EXPECT_EQ(cells.org_id->get(), std::nullopt);
  ASSERT_TRUE(settings::bring_into_force(source(fresh), {}, user, kOrg, kTarget, settings::Occasion::Pushed));
  EXPECT_EQ(cached(), fresh);
}

}  // namespace
