// Who is signed in, the last project and whose cached settings apply, read from a real store.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/models/preferences.hpp"
#include "db/models/profile_auth.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "program/setup.hpp"
#include "test_support.hpp"

using namespace kelvaro;

namespace {

constexpr const char* kOrgA = "0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d";
constexpr const char* kOrgB = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

struct Project {
  std::string remote_id;
  std::optional<std::string> org_id = std::nullopt;
  bool active = true;
};

struct ProfileCase {
  const char* name = "";
  bool signed_in = true;
  std::optional<std::string> user_org = std::nullopt;
  std::optional<std::string> last_project = std::nullopt;
  std::vector<Project> projects = {};
  // Cached settings per organisation text: the idle timeout tells them apart.
  std::vector<std::pair<std::string, std::uint64_t>> cached = {};
  std::optional<std::string> want_org = std::nullopt;
  std::uint64_t want_idle_timeout = 300;  // the built-in defaults
};

class ResolveProfile : public ::testing::TestWithParam<ProfileCase> {
 protected:
  test::TempDir tmp;
  db::Pool pool = db::init_db_at(tmp.path())->with_profile_root(tmp.path());
};

TEST_P(ResolveProfile, ChoosesTheOrganisationAndItsCachedSettings) {
  const ProfileCase& c = GetParam();
  std::int64_t user_id = 0;
  if (c.signed_in) {
    db::User u;
    u.remote_id = "u-1";
    u.email = "u@example.org";
    u.name = "U";
    u.access_token = "access";
    u.refresh_token = "refresh";
    u.created_at = "2026-01-01T00:00:00.000000+00:00";
    u.org_id = c.user_org;
    auto saved = db::User::save_as_current(pool, u);
    ASSERT_TRUE(saved) << saved.error().message;
    user_id = saved->id;
    if (c.last_project) {
      ASSERT_TRUE(db::set_preference(pool, user_id, db::kLastProjectIdKey, *c.last_project));
    }
    for (const Project& p : c.projects) {
      auto r = pool.with_connection([&](db::Connection& conn) {
        return conn.execute(
            "INSERT INTO projects (user_id, remote_id, name, is_active, created_at, org_id) "
            "VALUES (?, ?, 'P', ?, '2026-01-01T00:00:00Z', ?)",
            user_id, p.remote_id, p.active ? 1 : 0, p.org_id);
      });
      ASSERT_TRUE(r) << r.error().message;
    }
    for (const auto& [org, idle] : c.cached) {
      TrackingSettings s;
      s.idle_timeout_seconds = idle;
      ASSERT_TRUE(db::TrackingSettingsCache::save_for_user(pool, user_id, org, s, std::nullopt));
    }
  }

  const program::ProfileFacts facts = program::resolve_profile(pool);
  EXPECT_EQ(facts.user.has_value(), c.signed_in);
  EXPECT_EQ(facts.profile_id(), user_id);
  EXPECT_EQ(facts.last_project_id, c.signed_in ? c.last_project : std::nullopt);
  EXPECT_EQ(facts.settings_org, c.want_org);
  EXPECT_EQ(facts.settings.idle_timeout_seconds, c.want_idle_timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveProfile,
                         ::testing::Values(ProfileCase{.name = "nobody_signed_in",
                                                       .signed_in = false,
                                                       .want_org = std::nullopt,
                                                       .want_idle_timeout = 300},
                                           ProfileCase{.name = "user_org_without_last_project",
                                                       .user_org = kOrgA,
                                                       .cached = {{kOrgA, 41}},
                                                       .want_org = kOrgA,
                                                       .want_idle_timeout = 41},
                                           ProfileCase{.name = "active_last_project_names_its_org",
                                                       .user_org = kOrgA,
                                                       .last_project = "p-1",
                                                       .projects = {{"p-1", kOrgB}},
                                                       .cached = {{kOrgA, 41}, {kOrgB, 42}},
                                                       .want_org = kOrgB,
                                                       .want_idle_timeout = 42},
                                           ProfileCase{.name = "inactive_last_project_falls_back_to_user_org",
                                                       .user_org = kOrgA,
                                                       .last_project = "p-1",
                                                       .projects = {{"p-1", kOrgB, false}},
                                                       .cached = {{kOrgA, 41}, {kOrgB, 42}},
                                                       .want_org = kOrgA,
                                                       .want_idle_timeout = 41},
                                           ProfileCase{.name = "last_project_org_not_a_uuid_falls_back",
                                                       .user_org = kOrgA,
                                                       .last_project = "p-1",
                                                       .projects = {{"p-1", "org-text"}},
                                                       .cached = {{kOrgA, 41}, {"org-text", 43}},
                                                       .want_org = kOrgA,
                                                       .want_idle_timeout = 41},
                                           ProfileCase{.name = "no_uuid_anywhere_uses_defaults_despite_a_cache_row",
                                                       .user_org = "org-text",
                                                       .last_project = "not-a-uuid",
                                                       .projects = {{"not-a-uuid", std::nullopt}},
                                                       .cached = {{"org-text", 43}},
                                                       .want_org = std::nullopt,
                                                       .want_idle_timeout = 300},
                                           ProfileCase{.name = "org_without_cached_settings_uses_defaults",
                                                       .user_org = kOrgA,
                                                       .want_org = kOrgA,
                                                       .want_idle_timeout = 300}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
