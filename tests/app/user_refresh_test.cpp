// The profile refresh against the loopback server: what is stored, the one token rotation on a refused token, and
// the reuse of a pair another path rotated meanwhile.
#include "app/user_refresh.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_fixture.hpp"

using namespace kelvaro;
using ::testing::ElementsAre;
namespace demo = kelvaro::test::demo;

namespace {

class UserRefresh : public test::SignedInFixture {
 protected:
  Result<void> refresh() { return app::refresh_current_user(app, *pool, root); }
  std::string users_path() const { return "GET /users/" + std::string(demo::kUserId); }
};

TEST_F(UserRefresh, NobodySignedInIsANoOp) {
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(paths().empty());
}

TEST_F(UserRefresh, AnUnchangedProfileIsNotWritten) {
  const auto before = sign_in();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(current(), before);
  EXPECT_THAT(paths(), ElementsAre(users_path()));
  EXPECT_TRUE(events.emitted().empty());
}

TEST_F(UserRefresh, ChangedFieldsAreStoredAndAnnounced) {
  sign_in();
  // The server's record: "Demo User", no avatar, role MEMBER.
  exec(
      "UPDATE users SET name = 'Old Name', avatar = 'https://cdn.example/a.png', role = 'ADMIN', "
      "org_name = 'Kept Org'");
  ASSERT_TRUE(refresh());
  const auto after = current();
  EXPECT_EQ(after->name, "Demo User");
  EXPECT_EQ(after->avatar, std::nullopt);
  EXPECT_EQ(after->role, "MEMBER");
  EXPECT_EQ(after->org_name, "Kept Org");
  EXPECT_THAT(events.named("user-updated"), ElementsAre(test::FakeEventSink::Emitted{"*", "user-updated", nullptr}));
  EXPECT_THAT(capture.messages("kelvaro_lib::app::user_refresh"),
              ElementsAre("[user] profile refreshed \u2014 name/avatar updated"));
}

TEST_F(UserRefresh, ARecordOfAnotherUserIsIgnored) {
  sign_in();
  exec("UPDATE users SET name = 'Old Name'");
  test::Fault f;
  f.action = "status";
  f.path = "/api/v1/users/" + std::string(demo::kUserId);
  f.status = 200;
  f.body = R"({"id":"someone-else","email":"x@y.z","role":"MEMBER","name":"X"})";
  server_->add_fault(f);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(current()->name, "Old Name");
  EXPECT_THAT(warnings(), ElementsAre("[user] profile refresh id mismatch \u2014 requested " +
                                      std::string(demo::kUserId) + ", server returned someone-else \u2014 ignoring"));
  EXPECT_TRUE(events.emitted().empty());
}

TEST_F(UserRefresh, ARefusedTokenIsRotatedOnceAndTheFetchRetried) {
  const std::string users = users_path();
  const std::string refresh_call = "POST /auth/refresh";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> requests;
    std::optional<std::string> error;  // none: success
    bool rotated;                      // a new pair is stored
    bool expired = false;              // the pages are told the session is over
  };
  const Case cases[] = {
      {"expired access token",
       [] { server_->expire_tokens("access"); },
       {users, refresh_call, users},
       std::nullopt,
       true},
      {"refresh token refused too",
       [] { server_->expire_tokens("all"); },
       {users, refresh_call},
       "401 REFRESH_TOKEN_EXPIRED",
       false,
       true},
      {"the retried fetch is refused again",
       [] {
         test::Fault f;
         f.action = "status";
         f.path = "/api/v1/users/" + std::string(demo::kUserId);
         f.status = 401;
         f.body = R"({"code":"UNAUTHORIZED","message":"no","retryable":false})";
         f.times = 2;
         server_->add_fault(f);
       },
       {users, refresh_call, users},
       "401 UNAUTHORIZED",
       true},
      {"another failure is not retried",
       [] {
         test::Fault f;
         f.action = "status";
         f.path = "/api/v1/users/" + std::string(demo::kUserId);
         f.status = 503;
         server_->add_fault(f);
       },
       {users},
       "503",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reset();
    const auto before = sign_in();
    c.arrange();
    auto r = refresh();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(paths(), c.requests);
    EXPECT_EQ(events.named("session-expired").size(), c.expired ? 1u : 0u);
    events.clear();
    const auto after = current();
    EXPECT_EQ(after->refresh_token != before.refresh_token, c.rotated);
    if (c.rotated) {
      EXPECT_EQ(after->token_expires_at, timefmt::unix_seconds(clock->utc_now()) + 3600);
    }
  }
}

TEST_F(UserRefresh, APairRotatedByAnotherPathMeanwhileIsReused) {
  sign_in();
  server_->expire_tokens("access");
  std::optional<Result<void>> result;
  std::jthread refresher;
  {
    // Another path (the sync engine) holds the rotation lock and stores a fresh pair while this refresh waits.
    auto guard = db::profile_auth::rotation_lock();
    refresher = std::jthread([&] { result = refresh(); });
    ASSERT_TRUE(
        test::wait_until([&] { return !server_->requests_to("/api/v1/users/" + std::string(demo::kUserId)).empty(); }));
    auto login = api::auth::login(root, demo::kEmail, demo::kPassword);
    ASSERT_TRUE(login);
    ASSERT_TRUE(db::User::save_auth_state(*pool, demo::kUserId, {login->access_token, login->refresh_token, {}, {}}));
  }
  refresher.join();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(server_->requests_to("/api/v1/auth/refresh").empty());
  EXPECT_EQ(server_->requests_to("/api/v1/users/" + std::string(demo::kUserId)).size(), 2u);
  EXPECT_THAT(capture.messages("kelvaro_lib::app::user_refresh"),
              ElementsAre("[user] profile refresh unauthorized \u2014 refreshing token and retrying once",
                          "[user] token already rotated by another path \u2014 reusing it"));
}

}  // namespace
