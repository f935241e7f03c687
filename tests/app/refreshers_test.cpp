// The refreshers against the loopback server: settings of the right organisation, project reloads per organisation
// with their failures, the start-up reload, the organisation back-fill, the permission audit and the schedules.
#include "app/refreshers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/models/tracking_settings_cache.hpp"
#include "locked_dir.hpp"
#include "manual_sleeper.hpp"
#include "server_fixture.hpp"

using namespace kelvaro;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace demo = kelvaro::test::demo;

namespace {

constexpr const char* kValidOther = "11111111-2222-4333-8444-555555555555";

TEST(ProjectsFromRemote, KeepsExactlyTheActiveOnesInOrder) {
  const std::vector<api::auth::RemoteProject> remote = {
      {"p1", "One", "ACTIVE"}, {"p2", "Two", "active"}, {"p3", "Three", "ARCHIVED"}, {"p4", "Four", "ACTIVE"}};
  const auto now = *timefmt::parse_rfc3339("2026-02-03T04:05:06.5Z");
  const auto rows = app::projects_from_remote(remote, 7, "org-1", "Org One", now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (db::Project{0, 7, "p1", "One", 1, "2026-02-03T04:05:06.500000+00:00", "org-1", "Org One"}));
  EXPECT_EQ(rows[1].remote_id, "p4");
}

class Refreshers : public test::SignedInFixture {
 protected:
  app::ActiveSettingsOrgId active_org;
  SharedTrackingSettings settings;

  std::string org_path(std::string_view org, std::string_view tail) const {
    return "/api/v1/organizations/" + std::string(org) + std::string(tail);
  }
  void reply(std::string path, int status, std::string body, std::optional<int> times = 1) {
    test::Fault f;
    f.action = "status";
    f.path = std::move(path);
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    server_->add_fault(f);
  }
  // remote_id -> is_active of the user's projects.
  std::map<std::string, std::int64_t> projects() const {
    std::map<std::string, std::int64_t> out;
    auto rows = pool->with_connection(
        [](db::Connection& c) { return c.query("SELECT * FROM projects", db::Project::from_row); });
    EXPECT_TRUE(rows);
    for (const auto& p : *rows) out[p.remote_id] = p.is_active;
    return out;
  }
  std::vector<std::string> infos() const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == log::Level::Info && r.target == "kelvaro_lib::app::refreshers") out.push_back(r.message);
    }
    return out;
  }
  std::size_t project_events() const { return events.named("projects-updated").size(); }
};

TEST_F(Refreshers, SettingsPassStoresTheChosenOrganisationsSettings) {
  struct Case {
    const char* what;
    std::optional<std::string> active;
    std::optional<std::string> user_org;
    bool fetched;
  };
  const Case cases[] = {
      {"active organisation", std::string(demo::kOrgId), std::nullopt, true},
      {"active not a UUID: the user's own", "not-a-uuid", std::string(demo::kOrgId), true},
      {"neither usable", "not-a-uuid", "nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reset();
    capture.clear();
    const auto user = sign_in();
    exec("UPDATE users SET org_id = " + (c.user_org ? "'" + *c.user_org + "'" : std::string("NULL")));
    server_->set_settings(
        demo::kOrgId,
        nlohmann::json{
            {"amountOfScreenshotsPerInterval", 5},
            {"idleTimeoutSeconds", 600},
            {"tracking", nlohmann::json{{"screenshots", true}, {"idleDetection", false}, {"appTracking", true}}}});
    active_org.org_id.set(c.active);
    settings.set(TrackingSettings{});

    app::profile_settings_pass(app, root, active_org, settings);

    const std::string settings_path = org_path(demo::kOrgId, "/members/settings/me").substr(7);
    if (!c.fetched) {
      EXPECT_THAT(paths(), ElementsAre("GET /users/" + std::string(demo::kUserId)));
      EXPECT_EQ(settings.get(), TrackingSettings{});
      continue;
    }
    EXPECT_THAT(paths(), ElementsAre("GET /users/" + std::string(demo::kUserId), "GET " + settings_path));
    EXPECT_EQ(settings.get().amount_of_screenshots_per_interval, 5u);
    EXPECT_EQ(settings.get().idle_timeout_seconds, 600u);
    auto cached = db::TrackingSettingsCache::get_for_user(*pool, user.id, demo::kOrgId);
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ(**cached, settings.get());
    EXPECT_THAT(infos(), ElementsAre("[settings] refreshing tracking settings for org " + std::string(demo::kOrgId),
                                     "[settings] screenshot interval: fixed 10min, amount: 5, legacy_interval: 10min, "
                                     "idle: 600s, app_tracking: true, screenshots: true, idle_detection: false"));
  }
}

TEST_F(Refreshers, SettingsPassFailuresKeepWhatIsThere) {
  sign_in();
  active_org.org_id.set(std::string(demo::kOrgId));
  TrackingSettings kept;
  kept.idle_timeout_seconds = 123;
  settings.set(kept);
  reply("/api/v1/users/" + std::string(demo::kUserId), 503, "");
  reply(org_path(demo::kOrgId, "/members/settings/me"), 500, "");

  app::profile_settings_pass(app, root, active_org, settings);

  EXPECT_EQ(settings.get(), kept);
  EXPECT_THAT(warnings(), ElementsAre("[user] periodic profile refresh failed: 503",
                                      "[settings] periodic refresh failed: Failed to fetch member settings/me: 500 "
                                      "Internal Server Error \u2014 keeping last-known settings"));
}

TEST_F(Refreshers, ProjectsOfEachOrganisationAreReloadedAndAFailingOneIsSkipped) {
  const std::string first = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string second = "aaaaaaaa-0000-4000-8000-000000000002";
  using nlohmann::json;
  const auto org = [](const std::string& id, const char* name, json projects) {
    return json{{"id", id}, {"name", name}, {"projects", std::move(projects)}};
  };
  const auto project = [](const char* id) { return json{{"id", id}, {"name", id}}; };
  server_->add_account(
      json{{"email", "two@kelvaro.test"},
           {"password", "pw"},
           {"orgs", json::array({org(first, "First", json::array({project("f1")})),
                                 org(second, "Second", json::array({project("s1"), project("s2")}))})}});
  sign_in("two@kelvaro.test", "pw");
  reply(org_path(first, "/members/me"), 500, "");

  app::projects_periodic_pass(app, root);

  EXPECT_EQ(projects(), (std::map<std::string, std::int64_t>{{"s1", 1}, {"s2", 1}}));
  EXPECT_THAT(warnings(), ElementsAre("[projects] refresh member projects fetch failed for org " + first +
                                      ": Failed to fetch member/me: 500 Internal Server Error"));
  EXPECT_THAT(infos(), ElementsAre("[projects] refreshed 2 project(s) across 2 org(s)"));
  EXPECT_EQ(project_events(), 1u);
}

TEST_F(Refreshers, AProjectRemovedOnTheServerTurnsInactive) {
  sign_in();
  app::projects_periodic_pass(app, root);
  ASSERT_EQ(projects(), (std::map<std::string, std::int64_t>{{std::string(demo::kProjectA), 1},
                                                             {std::string(demo::kProjectB), 1}}));
  reply(org_path(demo::kOrgId, "/members/me"), 200,
        R"({"id":")" + std::string(demo::kMemberId) + R"(","projects":[{"id":")" + std::string(demo::kProjectA) +
            R"(","name":"Website redesign"}]})");

  app::projects_periodic_pass(app, root);

  EXPECT_EQ(projects(), (std::map<std::string, std::int64_t>{{std::string(demo::kProjectA), 1},
                                                             {std::string(demo::kProjectB), 0}}));
  EXPECT_EQ(project_events(), 2u);
}

TEST_F(Refreshers, AFailedSaveKeepsTheEarlierProjectsActive) {
  sign_in();
  app::projects_periodic_pass(app, root);
  exec("CREATE TRIGGER refuse_save BEFORE UPDATE OF name ON projects BEGIN SELECT RAISE(ABORT, 'disk full'); END;");

  app::projects_periodic_pass(app, root);

  EXPECT_EQ(projects(), (std::map<std::string, std::int64_t>{{std::string(demo::kProjectA), 1},
                                                             {std::string(demo::kProjectB), 1}}));
  EXPECT_THAT(warnings(),
              ElementsAre("[projects] refresh save failed for org " + std::string(demo::kOrgId) + ": disk full"));
  EXPECT_EQ(project_events(), 2u);
}

TEST_F(Refreshers, NoOrganisationsEndsThePassWithoutAnEvent) {
  struct Case {
    int status;
    std::string body;
    std::string warning;
  };
  const Case cases[] = {
      {200, "[]", "[projects] refresh: no orgs found"},
      {500, "", "[projects] refresh: failed to fetch orgs: Failed to fetch organizations: 500 Internal Server Error"},
  };
  sign_in();
  for (const auto& c : cases) {
    capture.clear();
    reply("/api/v1/organizations", c.status, c.body);
    app::projects_periodic_pass(app, root);
    EXPECT_THAT(warnings(), ElementsAre(c.warning));
  }
  EXPECT_EQ(project_events(), 0u);
  EXPECT_THAT(projects(), IsEmpty());
}

TEST_F(Refreshers, StartupReloadOnlyWhenActiveProjectsLackTheirOrganisationName) {
  const auto user = sign_in();
  exec("INSERT INTO projects (user_id, remote_id, name, is_active, created_at, org_id, org_name) VALUES (" +
       std::to_string(user.id) + ", 'old', 'Old', 1, '2026-01-01T00:00:00Z', '" + std::string(demo::kOrgId) +
       "', 'Demo Organisation')");
  app::projects_startup_pass(app, root);
  EXPECT_THAT(paths(), IsEmpty());
  EXPECT_EQ(project_events(), 0u);

  // One row without its organisation name: a quiet reload, which logs nothing of its own failures.
  exec("UPDATE projects SET org_name = NULL");
  reply("/api/v1/organizations", 200,
        R"([{"id":")" + std::string(demo::kOrgId) + R"(","name":"Demo Organisation"},{"id":")" + kValidOther +
            R"(","name":"Gone"}])");
  app::projects_startup_pass(app, root);
  EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_THAT(infos(), ElementsAre("[projects] startup: projects missing org_name \u2014 refreshing"));
  EXPECT_EQ(project_events(), 1u);
  EXPECT_EQ(projects()[std::string(demo::kProjectA)], 1);
  EXPECT_EQ(projects()["old"], 0);
}

TEST_F(Refreshers, BackfillFillsInAMissingOrganisationOnce) {
  sign_in();
  exec("UPDATE users SET org_id = '" + std::string(demo::kOrgId) + "', org_name = 'Demo Organisation'");
  app::org_backfill_pass(app, root);
  EXPECT_THAT(paths(), IsEmpty());
  EXPECT_TRUE(events.emitted().empty());

  exec("UPDATE users SET org_id = NULL, org_name = NULL, member_id = NULL, name = 'Kept'");
  app::org_backfill_pass(app, root);
  const auto after = current();
  EXPECT_EQ(after->org_id, std::string(demo::kOrgId));
  EXPECT_EQ(after->org_name, "Demo Organisation");
  EXPECT_EQ(after->member_id, std::string(demo::kMemberId));
  EXPECT_EQ(after->name, "Kept");
  EXPECT_THAT(infos(), ElementsAre("[org] backfilled org_name=\"Demo Organisation\" for existing user"));
  EXPECT_THAT(events.named("user-updated"), ElementsAre(test::FakeEventSink::Emitted{"*", "user-updated", nullptr}));
}

TEST_F(Refreshers, BackfillFailures) {
  sign_in();
  exec("UPDATE users SET org_id = 'legacy', member_id = 'm-old'");
  // A first organisation whose id is unusable: nothing stored.
  reply("/api/v1/organizations", 200, R"([{"id":"org\n1","name":"Bad"}])");
  app::org_backfill_pass(app, root);
  EXPECT_EQ(current()->org_id, "legacy");

  // The member record cannot be read: the organisation is stored, the member id kept.
  reply(org_path(demo::kOrgId, "/members/me"), 500, "");
  app::org_backfill_pass(app, root);
  EXPECT_EQ(current()->org_id, std::string(demo::kOrgId));
  EXPECT_EQ(current()->member_id, "m-old");
  EXPECT_THAT(warnings(), ElementsAre("[org] backfill skipped invalid org_id='org\\n1'",
                                      "[org] member_id backfill failed: Failed to fetch member/me: 500 Internal "
                                      "Server Error"));
}

TEST_F(Refreshers, ProfileRefresherWorksFirstOnePeriodAfterItsPhase) {
  sign_in();
  active_org.org_id.set(std::string(demo::kOrgId));
  auto sleeper = std::make_shared<test::ManualSleeper>(clock);
  rt::Runtime runtime{2, 2};
  runtime.spawn(app::profile_settings_refresher(app, root, "/data", active_org, settings, sleeper));
  ASSERT_TRUE(sleeper->advance_to_next());  // the phase
  ASSERT_TRUE(sleeper->wait_requests(2));
  EXPECT_THAT(paths(), IsEmpty());  // the schedule's first tick carries no work
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->wait_requests(3));
  EXPECT_EQ(paths().size(), 2u);
  EXPECT_THAT(sleeper->requested(), ElementsAre(38, 338, 638));
  runtime.stop();
}

TEST_F(Refreshers, ProjectsRefresherStartsQuietlyThenFollowsItsPhase) {
  const auto user = sign_in();
  exec("INSERT INTO projects (user_id, remote_id, name, is_active, created_at, org_id) VALUES (" +
       std::to_string(user.id) + ", 'old', 'Old', 1, '2026-01-01T00:00:00Z', '" + std::string(demo::kOrgId) + "')");
  auto sleeper = std::make_shared<test::ManualSleeper>(clock);
  rt::Runtime runtime{2, 2};
  runtime.spawn(app::projects_refresher(app, root, "projects:/data", sleeper));
  ASSERT_TRUE(sleeper->wait_requests(1));
  EXPECT_EQ(project_events(), 1u);  // the start-up reload, before the phase
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->wait_requests(3));
  EXPECT_EQ(project_events(), 2u);
  EXPECT_THAT(sleeper->requested(), ElementsAre(760, 2560, 4360));
  runtime.stop();
}

TEST_F(Refreshers, OneShotTasksRunAfterTheirDelays) {
  auto sleeper = std::make_shared<test::ManualSleeper>(clock);
  rt::Runtime runtime{2, 2};
  runtime.spawn(app::permission_audit(app, sleeper));
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(test::wait_until([&] { return !capture.messages("audit").empty(); }));
  EXPECT_THAT(capture.messages("audit"), ElementsAre("ACCESSIBILITY_STATUS granted"));
  EXPECT_THAT(sleeper->requested(), ElementsAre(0.5));

  sign_in();
  exec("UPDATE users SET org_id = NULL");
  runtime.spawn(app::org_backfill(app, root, sleeper));
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(test::wait_until([&] { return !events.named("user-updated").empty(); }));
  EXPECT_THAT(sleeper->requested(), ElementsAre(0.5, 2.5));
  runtime.stop();
}

// A rotated pair whose write failed is written by the timer as soon as the folder takes it, without any read of the
// current user in between, and by the exit's last try: the spent refresh token never outlives the process.
TEST_F(Refreshers, ARotatedPairThatCouldNotBeWrittenIsWrittenLater) {
  const auto user = sign_in();
  const auto profile = tmp.path() / "profiles" / user.remote_id;
  const auto on_disk = [&] { return db::profile_auth::load_for_remote_id(pool->profile_root(), user.remote_id); };
  const db::profile_auth::ProfileAuthState rotated{"access-rotated-2", "refresh-rotated-2", std::nullopt, std::nullopt};
  auto sleeper = std::make_shared<test::ManualSleeper>(clock);
  rt::Runtime runtime{2, 2};
  {
    test::EntriesCannotBeRemoved refuse(tmp.path(), profile);
    EXPECT_FALSE(db::User::save_auth_state(*pool, user.remote_id, rotated));
    runtime.spawn(app::credential_save_retry(app, sleeper));
    // Two tries while the folder still refuses (the schedule's first tick carries no work).
    ASSERT_TRUE(sleeper->advance_to_next());
    ASSERT_TRUE(sleeper->wait_requests(2));
    ASSERT_TRUE(sleeper->advance_to_next());
    ASSERT_TRUE(sleeper->wait_requests(3));
    EXPECT_TRUE(db::User::has_unsaved_auth_state(*pool, user.remote_id));
  }
  EXPECT_EQ(on_disk()->value().refresh_token, user.refresh_token);
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->wait_requests(4));
  EXPECT_FALSE(db::User::has_unsaved_auth_state(*pool, user.remote_id));
  EXPECT_EQ(on_disk()->value(), rotated);
  EXPECT_THAT(sleeper->requested(), ElementsAre(30, 60, 90, 120));
  EXPECT_THAT(infos(), ElementsAre("[auth] the rotated token pair is written now"));
  runtime.stop();

  const db::profile_auth::ProfileAuthState newer{"access-rotated-3", "refresh-rotated-3", std::nullopt, std::nullopt};
  {
    test::EntriesCannotBeRemoved refuse(tmp.path(), profile);
    EXPECT_FALSE(db::User::save_auth_state(*pool, user.remote_id, newer));
  }
  app::save_waiting_credentials(app, true);
  EXPECT_EQ(on_disk()->value(), newer);
}

}  // namespace
