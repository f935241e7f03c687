#include "sync/token_refresh.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db/models/profile_auth.hpp"
#include "engine_fixture.hpp"
#include "locked_dir.hpp"
#include "sync/cycle.hpp"

namespace kelvaro::sync::test {
namespace {

using api::ApiError;
using db::profile_auth::ProfileAuthState;

class TokenRefreshTest : public SyncFixture {
 protected:
  ProfileAuthState stored() const {
    auto s = db::profile_auth::load_for_remote_id(pool->profile_root(), "member-1");
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : ProfileAuthState{};
  }
};

TEST_F(TokenRefreshTest, RotatedPairIsStoredWithItsLifetimes) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::uint64_t> refresh_expires_in;
    std::optional<std::int64_t> access_expiry;  // seconds after now
    std::optional<std::int64_t> refresh_expiry;
  };
  const Case cases[] = {
      {"both lifetimes", 3600, 86400, 3600, 86400},
      {"no access lifetime", std::nullopt, 86400, std::nullopt, 86400},
      {"no lifetimes", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    net->push_refresh(refresh_reply("at-2", "rt-2", c.expires_in, c.refresh_expires_in));
    EXPECT_EQ(try_refresh(engine), "at-2");
    const auto at = [&](std::optional<std::int64_t> d) -> std::optional<std::int64_t> {
      if (!d) return std::nullopt;
      return now() + *d;
    };
    EXPECT_EQ(stored(), (ProfileAuthState{"at-2", "rt-2", at(c.access_expiry), at(c.refresh_expiry)}));
    EXPECT_EQ(net->refresh_calls().back(), "rt-1");
  }
  EXPECT_TRUE(logged("[sync] token refreshed"));
}

TEST_F(TokenRefreshTest, FiveFailuresPauseRefreshesForFiveMinutesOnTheMonotonicClock) {
  sign_in();
  for (int i = 0; i < 5; ++i) {
    net->push_refresh(tl::unexpected(server_error(500, "INTERNAL")));
    EXPECT_EQ(try_refresh(engine), std::nullopt);
  }
  ASSERT_EQ(net->refresh_calls().size(), 5u);
  EXPECT_EQ(reporter->messages(), std::vector<std::string>(5, "error Token refresh failed: 500 INTERNAL"));

  // A wall-clock jump does not lift the pause; 299 s of monotonic time do not either.
  clock->set_utc(clock->utc_now() + std::chrono::hours(1));
  clock->advance(std::chrono::seconds(299));
  EXPECT_EQ(try_refresh(engine), std::nullopt);
  EXPECT_EQ(net->refresh_calls().size(), 5u);
  EXPECT_TRUE(logged("[sync] too many token refresh failures, skipping for 5 minutes"));

  clock->advance(std::chrono::seconds(1));
  net->push_refresh(refresh_reply("at-2", "rt-2"));
  EXPECT_EQ(try_refresh(engine), "at-2");
  EXPECT_EQ(net->refresh_calls().size(), 6u);
}

TEST_F(TokenRefreshTest, TransportFailureIsReportedAndCounted) {
  sign_in();
  net->push_refresh(tl::unexpected(ApiError::other("error sending request for url (x): Timeout was reached")));
  EXPECT_EQ(try_refresh(engine), std::nullopt);
  EXPECT_EQ(
      reporter->messages(),
      std::vector<std::string>{"error Token refresh failed: error sending request for url (x): Timeout was reached"});
  EXPECT_TRUE(logged("[sync] token refresh failed: error sending request for url (x): Timeout was reached"));
  EXPECT_EQ(engine.state->refresh.consecutive_failures, 1u);
  EXPECT_EQ(events.count("session-expired"), 0u);
}

TEST_F(TokenRefreshTest, RefusedRefreshTokenEndsTheSessionOncePerPause) {
  for (std::uint16_t status : {401, 403}) {
    SCOPED_TRACE(status);
    engine.state->refresh = {};
    events.clear();
    sign_in();
    const std::size_t sent = net->refresh_calls().size();
    net->push_refresh(tl::unexpected(ApiError::status_only(status)));
    EXPECT_EQ(try_refresh(engine), std::nullopt);
    EXPECT_EQ(events.count("session-expired"), 1u);
    EXPECT_EQ(events.named("session-expired")[0].text(), "null");
    // The profile stays signed in with its pair; nothing is asked for the next 300 s.
    EXPECT_EQ(current()->refresh_token, "rt-1");
    clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(try_refresh(engine), std::nullopt);
    EXPECT_EQ(net->refresh_calls().size(), sent + 1);
    EXPECT_EQ(events.count("session-expired"), 1u);
  }
  EXPECT_TRUE(reporter->messages().empty());
}

TEST_F(TokenRefreshTest, RefusalAfterAConcurrentRotationContinuesWithTheNewPair) {
  sign_in();
  engine.net = std::make_shared<HookedNet>(net, [&] {
    ASSERT_TRUE(db::User::save_auth_state(*pool, "member-1", {"at-other", "rt-other", std::nullopt, std::nullopt}));
  });
  net->push_refresh(tl::unexpected(ApiError::server("INVALID_REFRESH_TOKEN", 401)));
  EXPECT_EQ(try_refresh(engine), "at-other");
  EXPECT_EQ(net->refresh_calls(), std::vector<std::string>{"rt-1"});
  EXPECT_EQ(events.count("session-expired"), 0u);
  EXPECT_TRUE(
      logged("[sync] refresh rejected but the token pair was rotated concurrently \u2014 continuing with "
             "the new token"));
  EXPECT_EQ(engine.state->refresh.consecutive_failures, 0u);
}

TEST_F(TokenRefreshTest, RetryAfterA401ReusesATokenAlreadyRefreshed) {
  sign_in();
  ASSERT_TRUE(db::User::save_auth_state(*pool, "member-1", {"at-2", "rt-2", std::nullopt, std::nullopt}));
  EXPECT_EQ(refresh_token_for_retry("at-1", engine), "at-2");
  EXPECT_TRUE(net->refresh_calls().empty());
  EXPECT_TRUE(logged("[sync] token already refreshed by another thread"));

  net->push_refresh(refresh_reply("at-3", "rt-3"));
  EXPECT_EQ(refresh_token_for_retry("at-2", engine), "at-3");
  EXPECT_EQ(net->refresh_calls(), std::vector<std::string>{"rt-2"});
}

// The refresh token sent is spent once the server rotated the pair: a pair that cannot be written must still be
// used, and the next refresh must send the new refresh token.
TEST_F(TokenRefreshTest, PairThatCannotBeSavedKeepsTheSessionAlive) {
  sign_in();
  net->push_refresh(refresh_reply("at-2", "rt-2"));
  net->push_refresh(refresh_reply("at-3", "rt-3"));
  // The folder stops taking writes while the refresh is on its way.
  std::optional<kelvaro::test::EntriesCannotBeRemoved> refuse;
  engine.net = std::make_shared<HookedNet>(net, [&] {
    if (net->refresh_calls().empty()) refuse.emplace(tmp.path(), tmp.path() / "profiles" / "member-1");
  });
  EXPECT_EQ(try_refresh(engine), "at-2");
  EXPECT_EQ(current()->access_token, "at-2");
  EXPECT_TRUE(db::User::has_unsaved_auth_state(*pool, "member-1"));
  refuse.reset();
  EXPECT_EQ(try_refresh(engine), "at-3");
  EXPECT_EQ(net->refresh_calls(), (std::vector<std::string>{"rt-1", "rt-2"}));
  ASSERT_EQ(lines(log::Level::Error).size(), 1u);
  EXPECT_TRUE(lines(log::Level::Error)[0].starts_with("[sync] failed to persist refreshed token: "));
  EXPECT_EQ(engine.state->refresh.consecutive_failures, 0u);
  EXPECT_EQ(current()->refresh_token, "rt-3");
  EXPECT_EQ(stored().refresh_token, "rt-3");
}

// Before the refresh token is spent the credential file must be able to take the new pair: otherwise a pair that
// dies with the process leaves the next run only the spent token, and the member is signed out.
TEST_F(TokenRefreshTest, RefreshWaitsWhileTheCredentialFileCannotBeWritten) {
  sign_in();
  {
    kelvaro::test::EntriesCannotBeRemoved refuse(tmp.path(), tmp.path() / "profiles" / "member-1");
    EXPECT_EQ(try_refresh(engine), std::nullopt);
  }
  EXPECT_TRUE(net->refresh_calls().empty());
  EXPECT_TRUE(lines(log::Level::Error)
                  .at(0)
                  .starts_with("[sync] the credential file cannot take a new token pair (cannot create a file in "
                               "the profile's folder: "));
  EXPECT_EQ(stored().refresh_token, "rt-1");
  net->push_refresh(refresh_reply("at-2", "rt-2"));
  EXPECT_EQ(try_refresh(engine), "at-2");
  EXPECT_EQ(stored().refresh_token, "rt-2");
  // The probe leaves nothing behind.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "profiles" / "member-1")) {
    EXPECT_EQ(e.path().filename().string().find(".probe"), std::string::npos) << e.path();
  }
}

// The pause that follows a refused refresh token is about that token: a sign-in brings a new pair, which is
// refreshed when due without waiting out the pause.
TEST_F(TokenRefreshTest, ASignInEndsThePause) {
  db::User member = sign_in();
  net->push_refresh(tl::unexpected(ApiError::status_only(401)));
  EXPECT_EQ(try_refresh(engine), std::nullopt);
  EXPECT_EQ(events.count("session-expired"), 1u);
  member.access_token = "at-new";
  member.refresh_token = "rt-new";
  ASSERT_TRUE(db::User::save_as_current(*pool, member));
  net->push_refresh(refresh_reply("at-2", "rt-2"));
  EXPECT_EQ(try_refresh(engine), "at-2");
  EXPECT_EQ(net->refresh_calls(), (std::vector<std::string>{"rt-1", "rt-new"}));
}

// A token of five minutes would be refreshed on every 30 s cycle if the cycle refreshed 299 s ahead of its expiry;
// it is refreshed at half its lifetime instead.
TEST_F(TokenRefreshTest, ShortLivedTokensAreRefreshedAtHalfTheirLifetime) {
  EXPECT_EQ(proactive_refresh_ahead_secs(engine), 299);
  sign_in(100);
  for (int i = 0; i < 20; ++i) net->push_refresh(refresh_reply("at-" + std::to_string(i + 2), "rt-x", 300));
  bool online = true;
  for (int i = 0; i <= 10; ++i) {
    EXPECT_FALSE(sync_pending(engine, online, 0));
    clock->advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(proactive_refresh_ahead_secs(engine), 150);
  // At 0 s (100 s left), then whenever 150 s or less are left: 150 s and 300 s later.
  EXPECT_EQ(net->refresh_calls().size(), 3u);
}

}  // namespace
}  // namespace kelvaro::sync::test
