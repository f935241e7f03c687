// Sign-in, the signed-in user and the profile refresh's gate against the loopback server and a temp store.
#include "commands/account.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "db/models/project.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "platform/base/json.hpp"

using namespace kelvaro;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace demo = kelvaro::test::demo;

namespace {

constexpr std::string_view kOrgA = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kOrgB = "22222222-2222-4222-8222-222222222222";

class Login : public test::CommandsFixture {
 protected:
  Result<db::User> login(std::string_view email = demo::kEmail, std::string_view password = demo::kPassword) {
    return commands::log_in(app, *pool, root, email, password);
  }
  // A member of org A ("Alpha", two projects, one screenshot an interval) and org B ("Beta", one project).
  void add_two_org_member() {
    nlohmann::json alpha_settings = {
        {"screenshotIntervalMinutes", 10},
        {"amountOfScreenshotsPerInterval", 1},
        {"idleTimeoutSeconds", 120},
        {"keepIdleTime", "PROMPT"},
        {"requireNotes", false},
        {"locationTrackingEnabled", false},
        {"tracking", {{"screenshots", false}, {"idleDetection", true}, {"appTracking", true}}},
        {"policy",
         {{"canTrackTime", true},
          {"dailyLimitHours", nullptr},
          {"weeklyLimitHours", nullptr},
          {"disabledTrackingDays", nlohmann::json::array()},
          {"dailyLimitDays", nlohmann::json::array()},
          {"weekStartsOn", 1}}}};
    server_->add_account({{"id", "u-two"},
                          {"email", "two@example.org"},
                          {"password", "pw-secret-1"},
                          {"firstName", " Two "},
                          {"lastName", "Orgs"},
                          {"createdAt", "2025-05-05T05:05:05.000Z"},
                          {"orgs",
                           {{{"id", kOrgA},
                             {"name", "Alpha"},
                             {"memberId", "m-alpha"},
                             {"settings", alpha_settings},
                             {"projects", {{{"id", "p-a1"}, {"name", "Zeta"}}, {{"id", "p-a2"}, {"name", "Eta"}}}}},
                            {{"id", kOrgB},
                             {"name", "Beta"},
                             {"memberId", "m-beta"},
                             {"projects", {{{"id", "p-b1"}, {"name", "Theta"}}}}}}}});
    server_->clear_requests();
  }
  void fault(std::string path, int status, int times = 1) {
    test::Fault f;
    f.action = "status";
    f.path = "/api/v1" + path;
    f.status = status;
    f.body = R"({"code":"BOOM","message":"boom","retryable":false})";
    f.times = times;
    server_->add_fault(f);
  }
};

TEST_F(Login, TwoOrganisationsStoreOneActiveProfileBothProjectListsAndThePrimarySettings) {
  add_two_org_member();
  settings.set(TrackingSettings{});
  auto got = login("two@example.org", "pw-secret-1");
  ASSERT_TRUE(got) << got.error().message;

  // The answer is the stored row without tokens.
  const std::string answer = json::dump(got->to_json());
  EXPECT_THAT(answer, HasSubstr(R"("access_token":"","refresh_token":"")"));
  EXPECT_EQ(got->token_expires_at, std::nullopt);
  EXPECT_EQ(got->name, "Two Orgs");
  EXPECT_EQ(got->created_at, "2025-05-05T05:05:05.000Z");
  EXPECT_EQ(got->org_id, std::string(kOrgA));
  EXPECT_EQ(got->org_name, "Alpha");
  EXPECT_EQ(got->member_id, "m-alpha");
  // The test clock stands on a whole second: no fraction.
  EXPECT_EQ(got->last_used_at, "2026-01-01T00:00:00+00:00");

  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 1);
  EXPECT_EQ(column("SELECT access_token || '|' || refresh_token AS v FROM users"), std::vector<std::string>{"|"});
  EXPECT_EQ(column("SELECT org_name || ':' || name AS v FROM projects WHERE is_active = 1 ORDER BY org_name, name"),
            (std::vector<std::string>{"Alpha:Eta", "Alpha:Zeta", "Beta:Theta"}));

  // The tokens live only in the owner-only credential file, in an owner-only directory.
  const auto file = account_file("u-two");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  auto current = db::User::get_current(*pool);
  ASSERT_TRUE(current && *current);
  EXPECT_FALSE((*current)->access_token.empty());
  EXPECT_EQ((*current)->token_expires_at, 1'767'225'600 + 3600);

  // Organisation A's settings are in force under A; they are cached too.
  EXPECT_EQ(settings.get().amount_of_screenshots_per_interval, 1u);
  EXPECT_FALSE(settings.get().screenshots_enabled);
  EXPECT_EQ(active.org_id.get(), std::string(kOrgA));
  auto cached = db::TrackingSettingsCache::get_for_user(*pool, got->id, kOrgA);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, settings.get());

  const auto m = manifest();
  EXPECT_EQ(m.active_profile_id, got->id);
  EXPECT_EQ(m.active_user_remote_id, "u-two");
  EXPECT_TRUE(m.client.autostart_enabled);
  EXPECT_EQ(autostart.is_enabled(), true);

  const std::string a(kOrgA), b(kOrgB);
  EXPECT_THAT(paths(), ElementsAre("POST /auth/login", "GET /organizations", "GET /organizations/" + a + "/members/me",
                                   "GET /organizations/" + a + "/members/me", "GET /organizations/" + b + "/members/me",
                                   "GET /organizations/" + a + "/members/settings/me"));
  // No password or token reached a log line.
  for (const auto& r : capture.records()) {
    EXPECT_THAT(r.message, ::testing::Not(HasSubstr("pw-secret-1")));
    EXPECT_THAT(r.message, ::testing::Not(HasSubstr((*current)->access_token)));
  }
}

TEST_F(Login, ARefusedSignInWritesNothing) {
  auto got = login(demo::kEmail, "wrong");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Login failed: 401 Unauthorized: Invalid email or password");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "profiles"));
  EXPECT_FALSE(std::filesystem::exists(app::manifest_path(tmp.path())));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_EQ(active.org_id.get(), std::nullopt);
}

// Whatever waited for a session (slots tracked while signed out, say) goes up at once, not after the sync loop's
// wait.
TEST_F(Login, ASignInWakesTheSyncLoop) {
  ASSERT_FALSE(login(demo::kEmail, "wrong"));
  EXPECT_FALSE(timer.sync_wake->try_take());
  ASSERT_TRUE(login());
  EXPECT_TRUE(timer.sync_wake->try_take());
}

TEST_F(Login, AFailedOrganisationListCountsAsNone) {
  fault("/organizations", 500);
  TrackingSettings before;
  before.idle_timeout_seconds = 77;
  settings.set(before);
  auto got = login();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->org_id, std::nullopt);
  EXPECT_EQ(got->org_name, std::nullopt);
  EXPECT_EQ(got->member_id, std::nullopt);
  EXPECT_THAT(paths(), ElementsAre("POST /auth/login", "GET /organizations"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(settings.get(), before);
  EXPECT_EQ(active.org_id.get(), std::nullopt);
  EXPECT_EQ(autostart.is_enabled(), true);
}

TEST_F(Login, AFailedSettingsFetchFallsBackToTheCacheThenToTheSettingsInForce) {
  struct Case {
    const char* what;
    bool cached;
    std::uint64_t idle_after;
  };
  for (const Case c : {Case{"cache", true, 42}, Case{"no cache", false, 77}}) {
    SCOPED_TRACE(c.what);
    server_->reset();
    exec("DELETE FROM tracking_settings_cache; DELETE FROM projects; DELETE FROM preferences; DELETE FROM users;");
    TrackingSettings in_force;
    in_force.idle_timeout_seconds = 77;
    settings.set(in_force);
    active.org_id.set(std::nullopt);
    if (c.cached) {
      // The row id the member's first sign-in gets.
      TrackingSettings stored;
      stored.idle_timeout_seconds = 42;
      exec(
          "INSERT INTO users (id, remote_id, email, name, access_token, refresh_token, created_at, is_active) "
          "VALUES (7, '" +
          std::string(demo::kUserId) + "', 'x', 'x', '', '', 'then', 0)");
      ASSERT_TRUE(db::TrackingSettingsCache::save_for_user(*pool, 7, demo::kOrgId, stored, std::nullopt, *clock));
    }
    fault("/organizations/" + std::string(demo::kOrgId) + "/members/settings/me", 503);
    auto got = login();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(settings.get().idle_timeout_seconds, c.idle_after);
    EXPECT_EQ(active.org_id.get(), std::string(demo::kOrgId));
  }
}

TEST_F(Login, SigningInAgainKeepsTheRowAndOnlyTheNewMemberIsActive) {
  add_two_org_member();
  auto first = login();
  ASSERT_TRUE(first) << first.error().message;
  clock->advance(90s);
  auto other = login("two@example.org", "pw-secret-1");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(column("SELECT remote_id AS v FROM users WHERE is_active = 1"), std::vector<std::string>{"u-two"});
  // The first member's credential file stays.
  EXPECT_TRUE(std::filesystem::exists(account_file(demo::kUserId)));

  clock->advance(90s);
  auto again = login();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_EQ(again->last_used_at, "2026-01-01T00:03:00+00:00");
  EXPECT_EQ(column("SELECT remote_id AS v FROM users WHERE is_active = 1"),
            std::vector<std::string>{std::string(demo::kUserId)});
}

TEST_F(Login, AnUnwritableCredentialFileFailsBeforeAnyRowChanges) {
  std::filesystem::create_directories(tmp.path());
  { std::ofstream blocker(tmp.path() / "profiles"); }
  auto got = login();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::StartsWith("encountered unexpected or invalid data: "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(Login, AFailingAutostartIsLoggedAndTheSignInGoesOn) {
  autostart.fail("no autostart directory");
  auto got = login();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(manifest().client.autostart_enabled);
  EXPECT_THAT(capture.messages("kelvaro_lib::commands::autostart"),
              ElementsAre("[autostart] failed to enable at login: no autostart directory"));
}

TEST_F(Login, AnOrganisationWithoutProjectsEndsWithNoneActive) {
  auto got = login();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE is_active = 1"), 2);
  const std::string path = "/api/v1/organizations/" + std::string(demo::kOrgId) + "/members/me";
  test::Fault empty;
  empty.action = "status";
  empty.path = path;
  empty.status = 200;
  empty.body = R"({"id":")" + std::string(demo::kMemberId) + R"(","projects":[]})";
  empty.times = std::nullopt;
  server_->add_fault(empty);
  ASSERT_TRUE(login());
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE is_active = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
}

class CurrentUser : public test::CommandsFixture {};

TEST_F(CurrentUser, NobodySignedIn) {
  auto got = commands::cmd_get_current_user(ctx(), {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
  auto required = commands::require_current_user(*pool);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message, "not logged in");
}

TEST_F(CurrentUser, ThePageSeesTheProfileWithoutTokens) {
  const auto user = sign_in();
  ASSERT_TRUE(db::User::save_auth_state(*pool, user.remote_id, {"secret-a", "secret-r", 1'900'000'000, std::nullopt}));
  auto got = commands::cmd_get_current_user(ctx(), {});
  ASSERT_TRUE(got);
  const std::string text = json::dump(*got);
  EXPECT_THAT(text, ::testing::StartsWith(R"({"id":)" + std::to_string(user.id) + R"(,"remote_id":")"));
  EXPECT_THAT(text, HasSubstr(R"("access_token":"","refresh_token":"")"));
  EXPECT_THAT(text, HasSubstr(R"("token_expires_at":1900000000,"refresh_token_expires_at":null)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
}

TEST_F(CurrentUser, RefreshesPassTheGateOncePerMinute) {
  sign_in();
  const std::string users = "GET /users/" + std::string(demo::kUserId);
  struct Step {
    std::chrono::seconds after;
    bool refreshes;
  };
  // From the first pass: 59 s later is held back, 60 s later passes; a clock set back passes at once.
  for (const Step s : {Step{0s, true}, Step{59s, false}, Step{1s, true}, Step{-5s, true}}) {
    clock->advance(s.after);
    server_->clear_requests();
    ASSERT_TRUE(commands::cmd_refresh_user(ctx(), {}));
    EXPECT_EQ(paths().size(), s.refreshes ? 1u : 0u) << s.after.count();
  }
}

TEST_F(CurrentUser, AFailedRefreshStillClosesTheGate) {
  sign_in();
  test::Fault f;
  f.action = "status";
  f.path = "/api/v1/users/" + std::string(demo::kUserId);
  f.status = 503;
  server_->add_fault(f);
  auto first = commands::cmd_refresh_user(ctx(), {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "503");
  clock->advance(30s);
  server_->clear_requests();
  EXPECT_TRUE(commands::cmd_refresh_user(ctx(), {}));
  EXPECT_TRUE(paths().empty());
}

}  // namespace
