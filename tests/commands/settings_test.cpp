// Which organisation's settings come into force, the fallbacks when the server cannot give them, and the
// data-collection answer.
#include "commands/settings.hpp"

#include <algorithm>
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_context.hpp"
#include "commands_fixture.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "platform/base/json.hpp"

using namespace kelvaro;
using ::testing::ElementsAre;
namespace demo = kelvaro::test::demo;

namespace {

constexpr std::string_view kLog = "kelvaro_lib::commands::settings";

class OrgSettings : public test::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    user = sign_in();
    org = std::string(demo::kOrgId);
    settings_path = "GET /organizations/" + org + "/members/settings/me";
    in_force.idle_timeout_seconds = 77;
    settings.set(in_force);
  }
  commands::Answer apply(std::optional<std::string> id) { return commands::cmd_apply_project_settings(ctx(), id); }
  void set_user_org(std::optional<std::string> id) {
    exec(id ? "UPDATE users SET org_id = '" + *id + "'" : std::string("UPDATE users SET org_id = NULL"));
  }
  void refuse_settings(std::string id) {
    test::Fault f;
    f.action = "status";
    f.path = "/api/v1/organizations/" + id + "/members/settings/me";
    f.status = 503;
    server_->add_fault(f);
  }
  void cache(std::string_view id, std::uint64_t idle) {
    TrackingSettings s;
    s.idle_timeout_seconds = idle;
    ASSERT_TRUE(db::TrackingSettingsCache::save_for_user(*pool, user.id, id, s, std::nullopt, *clock));
  }

  db::User user;
  std::string org;
  std::string settings_path;
  TrackingSettings in_force;
};

TEST_F(OrgSettings, ApplyChoosesTheOrganisation) {
  std::string upper = org;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  struct Case {
    const char* what;
    std::optional<std::string> active_before;
    std::optional<std::string> user_org;
    std::optional<std::string> argument;
    std::vector<std::string> requests;
    std::optional<std::string> active_after;
    bool applied;  // the server's settings (idle 300 s) are in force
  };
  const Case cases[] = {
      {"the organisation in force", org, org, org, {}, org, false},
      // Ids are compared as texts: another case is another organisation, fetched as given.
      {"same id in capitals", org, org, upper, {"GET /organizations/" + upper + "/members/settings/me"}, org, false},
      {"an invalid id falls back to the user's", std::nullopt, org, "not-a-uuid", {settings_path}, org, true},
      {"null uses the user's", std::nullopt, org, std::nullopt, {settings_path}, org, true},
      {"without any, the server's first organisation",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"GET /organizations", "GET /organizations/" + org + "/members/me", settings_path},
       org,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.set(in_force);
    active.org_id.set(c.active_before);
    set_user_org(c.user_org);
    server_->clear_requests();
    ASSERT_TRUE(apply(c.argument));
    EXPECT_EQ(paths(), c.requests);
    EXPECT_EQ(active.org_id.get(), c.active_after);
    EXPECT_EQ(settings.get().idle_timeout_seconds, c.applied ? 300u : 77u);
  }
  // The repair stored the organisation as the user's primary one.
  EXPECT_EQ(current()->org_id, org);
  EXPECT_EQ(current()->org_name, "Demo Organisation");
  EXPECT_EQ(current()->member_id, std::string(demo::kMemberId));
  EXPECT_THAT(capture.messages(kLog),
              ::testing::Contains("[settings] ignoring invalid cmd_apply_project_settings.org_id='not-a-uuid' while "
                                  "resolving organization settings"));
}

TEST_F(OrgSettings, ApplyWhileTheServerFailsUsesTheCacheOrKeepsWhatIsInForce) {
  set_user_org(org);
  refuse_settings(org);
  ASSERT_TRUE(apply(org));
  EXPECT_EQ(settings.get(), in_force);
  EXPECT_EQ(active.org_id.get(), std::nullopt);
  EXPECT_THAT(capture.messages(kLog), ::testing::Contains("[settings] no cache for org " + org +
                                                          " \u2014 org switch deferred, retaining current settings"));

  cache(org, 42);
  refuse_settings(org);
  ASSERT_TRUE(apply(org));
  EXPECT_EQ(settings.get().idle_timeout_seconds, 42u);
  EXPECT_EQ(active.org_id.get(), org);
}

TEST_F(OrgSettings, RefreshFetchesTheOrganisationInForceAndHasNoFallback) {
  set_user_org(org);
  // No organisation in force: the user's.
  ASSERT_TRUE(commands::cmd_refresh_settings(ctx(), {}));
  EXPECT_EQ(paths(), std::vector<std::string>{settings_path});
  EXPECT_EQ(settings.get().idle_timeout_seconds, 300u);
  EXPECT_EQ(active.org_id.get(), org);

  // A failed fetch is the answer; the cache is not consulted and nothing changes.
  cache(org, 42);
  settings.set(in_force);
  refuse_settings(org);
  auto failed = commands::cmd_refresh_settings(ctx(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to fetch member settings/me: 503 Service Unavailable");
  EXPECT_EQ(settings.get(), in_force);
}

// The cache's audit line says whether the timer was counting a session when the change came in.
TEST_F(OrgSettings, ACachedChangeSaysWhetherTheTimerWasTracking) {
  set_user_org(org);
  for (const bool tracking : {false, true}) {
    SCOPED_TRACE(tracking);
    cache(org, 42);  // the server answers 300 s
    timer.tracking.store(tracking);
    capture.clear();
    ASSERT_TRUE(commands::cmd_refresh_settings(ctx(), {}));
    EXPECT_THAT(capture.messages("audit"),
                ::testing::Contains(std::string("SETTINGS_CHANGED idle_timeout_seconds 42 -> 300 while_tracking=") +
                                    (tracking ? "1" : "0")));
  }
}

TEST_F(OrgSettings, NobodySignedInIsAnError) {
  ASSERT_TRUE(db::User::logout_current(*pool));
  for (auto r : {commands::cmd_refresh_settings(ctx(), {}), apply(org)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "not logged in");
  }
  EXPECT_TRUE(paths().empty());
}

TEST_F(OrgSettings, TheRepairTakesOnlyTheFirstOrganisation) {
  set_user_org(std::nullopt);
  test::Fault f;
  f.action = "status";
  f.path = "/api/v1/organizations";
  f.status = 200;
  f.body = R"([{"id":"bad id","name":"First"},{"id":")" + org + R"(","name":"Second"}])";
  server_->add_fault(f);
  ASSERT_TRUE(apply(std::nullopt));
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /organizations"});
  EXPECT_EQ(current()->org_id, std::nullopt);
  EXPECT_EQ(settings.get(), in_force);
  EXPECT_THAT(capture.messages(kLog),
              ElementsAre("[settings] cannot repair org_id: server returned invalid organization id 'bad id'"));
}

// The argument is an organisation id in any standard UUID form, used as given; any other text falls back to the
// user's own organisation. The server knows its organisations only by their lower-case hyphenated ids, so the other
// forms come into force from the cache kept under that very text.
TEST_F(OrgSettings, ApplyTakesTheOrganisationInAnyUuidForm) {
  std::string upper = org;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::string plain = org;
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  const struct {
    std::string argument;
    std::string sent;  // as it goes into the request's path
    bool taken;        // false: refused, the user's organisation instead
  } cases[] = {
      {org, org, true},
      {upper, upper, true},
      {plain, plain, true},
      {"{" + org + "}", "%7B" + org + "%7D", true},
      {"urn:uuid:" + org, "urn%3Auuid%3A" + org, true},
      {"{" + org, org, false},
      {org + "}", org, false},
      {"urn:uuid:" + plain, org, false},
      {"{" + plain + "}", org, false},
      {org.substr(1), org, false},
  };
  set_user_org(org);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    if (c.taken && c.argument != org) cache(c.argument, 42);
    settings.set(in_force);
    active.org_id.set(std::nullopt);
    server_->clear_requests();
    capture.clear();
    ASSERT_TRUE(apply(c.argument));
    EXPECT_EQ(paths(), std::vector<std::string>{"GET /organizations/" + c.sent + "/members/settings/me"});
    EXPECT_EQ(active.org_id.get(), c.taken ? c.argument : org);
    EXPECT_EQ(settings.get().idle_timeout_seconds, c.taken && c.argument != org ? 42u : 300u);
    const std::string refused = "[settings] ignoring invalid cmd_apply_project_settings.org_id='" + c.argument +
                                "' while resolving organization settings";
    if (c.taken) {
      EXPECT_THAT(capture.messages(kLog), ::testing::Not(::testing::Contains(refused)));
    } else {
      EXPECT_THAT(capture.messages(kLog), ::testing::Contains(refused));
    }
  }
}

TEST(DataCollectionStatus, FollowsTheSettingsInForce) {
  app::AppHandle app;
  app.registry = std::make_shared<app::Registry>();
  EXPECT_EQ(json::dump(*commands::cmd_get_data_collection_status(test::context_of(app), {})),
            R"({"screenshots":true,"activity":true,"apps":true,"urls":true,"full_url":false,"network_info":false})");
  TrackingSettings s;
  s.screenshots_enabled = false;
  s.app_tracking_enabled = false;
  s.full_url_tracking_enabled = true;
  s.location_tracking_enabled = true;
  app.registry->tracking_settings.set(SharedTrackingSettings(s));
  EXPECT_EQ(json::dump(*commands::cmd_get_data_collection_status(test::context_of(app), {})),
            R"({"screenshots":false,"activity":true,"apps":false,"urls":false,"full_url":true,"network_info":true})");
}

}  // namespace
