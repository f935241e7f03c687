// The stored project list and its refresh from the server.
#include "commands/projects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/account.hpp"
#include "commands_fixture.hpp"
#include "platform/base/json.hpp"

using namespace kelvaro;
using ::testing::ElementsAre;
namespace demo = kelvaro::test::demo;

namespace {

constexpr std::string_view kOrgB = "22222222-2222-4222-8222-222222222222";

class Projects : public test::CommandsFixture {
 protected:
  std::vector<std::string> listed() {
    auto got = commands::cmd_get_projects(ctx(), {});
    EXPECT_TRUE(got) << got.error().message;
    std::vector<std::string> out;
    if (got)
      for (const auto& p : *got) out.push_back(p["org_name"].get<std::string>() + ":" + p["name"].get<std::string>());
    return out;
  }
  // The demo member also belongs to org B ("Another Org"), with one project named like one of the demo's.
  void join_second_org() {
    exec("DELETE FROM users");
    server_->add_account(
        {{"id", "u-b"},
         {"email", "b@example.org"},
         {"password", "pw"},
         {"orgs",
          {{{"id", demo::kOrgId}},
           {{"id", kOrgB}, {"name", "Another Org"}, {"projects", {{{"id", "p-b"}, {"name", "Customer support"}}}}}}}});
    sign_in("b@example.org", "pw");
  }
};

TEST_F(Projects, NobodySignedIn) {
  auto listed_now = commands::cmd_get_projects(ctx(), {});
  ASSERT_TRUE(listed_now);
  EXPECT_EQ(json::dump(*listed_now), "[]");
  auto refreshed = commands::cmd_refresh_projects(ctx(), {});
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message, "not logged in");
}

TEST_F(Projects, RefreshStoresEveryOrganisationsListGroupedByOrganisationName) {
  join_second_org();
  auto got = commands::cmd_refresh_projects(ctx(), {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "2 orgs, 3 projects");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Another Org:Customer support", "Demo Organisation:Customer support",
                                                "Demo Organisation:Website redesign"}));
  EXPECT_EQ(events.count("projects-updated"), 1u);
  auto rows = commands::cmd_get_projects(ctx(), {});
  ASSERT_TRUE(rows);
  EXPECT_THAT(json::dump((*rows)[0]),
              ::testing::MatchesRegex(R"(\{"id":[0-9]+,"user_id":[0-9]+,"remote_id":"p-b","name":"Customer support",)"
                                      R"("is_active":1,"created_at":"2026-01-01T00:00:00\.000000\+00:00",)"
                                      R"("org_id":"22222222-2222-4222-8222-222222222222","org_name":"Another Org"\})"));
}

TEST_F(Projects, AnOrganisationWhoseFetchFailsKeepsItsListAndIsCounted) {
  join_second_org();
  ASSERT_TRUE(commands::cmd_refresh_projects(ctx(), {}));
  events.clear();
  exec("UPDATE projects SET name = 'Old ' || name");
  test::Fault f;
  f.action = "status";
  f.path = "/api/v1/organizations/" + std::string(kOrgB) + "/members/me";
  f.status = 500;
  server_->add_fault(f);
  auto got = commands::cmd_refresh_projects(ctx(), {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "2 orgs, 2 projects");
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"Another Org:Old Customer support", "Demo Organisation:Customer support",
                                      "Demo Organisation:Website redesign"}));
  EXPECT_EQ(events.count("projects-updated"), 1u);
  EXPECT_THAT(capture.messages("kelvaro_lib::commands::projects"),
              ::testing::Contains(
                  ::testing::StartsWith("[refresh_projects] fetch_member_projects failed for org 'Another Org': ")));
}

// No organisation's list came: the refresh failed (the page shows a failed load), the stored list stays.
TEST_F(Projects, WhenNoOrganisationsListComesTheRefreshFails) {
  sign_in();
  ASSERT_TRUE(commands::cmd_refresh_projects(ctx(), {}));
  events.clear();
  test::Fault f;
  f.action = "status";
  f.path = "/api/v1/organizations/" + std::string(demo::kOrgId) + "/members/me";
  f.status = 503;
  server_->add_fault(f);
  auto got = commands::cmd_refresh_projects(ctx(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("projects could not be fetched: ")) << got.error().message;
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(events.count("projects-updated"), 0u);
}

TEST_F(Projects, AnUnreachableServerStoresNothingAndSaysSo) {
  sign_in();
  ASSERT_TRUE(commands::cmd_refresh_projects(ctx(), {}));
  events.clear();
  test::Fault f;
  f.action = "drop";
  f.path = "/api/v1/organizations";
  f.times = std::nullopt;  // every time: a GET on a kept connection that drops is sent once more on a new one
  server_->add_fault(f);
  auto got = commands::cmd_refresh_projects(ctx(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no orgs returned from server");
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(events.count("projects-updated"), 0u);
  EXPECT_THAT(
      capture.messages("kelvaro_lib::commands::projects"),
      ElementsAre("[refresh_projects] fetched 1 org(s)", "[refresh_projects] saved 2 ACTIVE project(s) across 1 org(s)",
                  ::testing::StartsWith("[refresh_projects] fetch_organizations failed: "),
                  "[refresh_projects] no orgs returned for user " + std::string(demo::kUserId)));
}

TEST_F(Projects, AProjectThatComesBackKeepsItsRow) {
  sign_in();
  ASSERT_TRUE(commands::cmd_refresh_projects(ctx(), {}));
  const auto before = column("SELECT id || ' ' || created_at AS v FROM projects WHERE name = 'Website redesign'");
  exec("UPDATE projects SET is_active = 0");
  ASSERT_EQ(listed().size(), 0u);
  ASSERT_TRUE(commands::cmd_refresh_projects(ctx(), {}));
  EXPECT_EQ(column("SELECT id || ' ' || created_at AS v FROM projects WHERE name = 'Website redesign'"), before);
  EXPECT_EQ(listed().size(), 2u);
}

}  // namespace
