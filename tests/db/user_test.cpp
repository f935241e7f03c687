#include "db/models/user.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "fakes/locked_dir.hpp"
#include "platform/base/log.hpp"
#include "store_fixture.hpp"

namespace kelvaro::db {
namespace {

using kelvaro::test::EntriesCannotBeRemoved;
using kelvaro::test::TempDir;
using profile_auth::ProfileAuthState;
using test::exec;
using test::strings;

class UserTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.emplace(test::open_current(dir_.path()).with_profile_root(dir_.path())); }

  // A row as an older release or another writer may leave it.
  void insert_row(std::int64_t id, const std::string& remote_id, int active, const char* last_used,
                  const char* access = "", const char* refresh = "") {
    auto r = pool_->with_connection([&](Connection& c) {
      return c.execute(
          "INSERT INTO users (id, remote_id, email, name, access_token, refresh_token, created_at, is_active, "
          "last_used_at, token_expires_at) VALUES (?, ?, 'e@x', 'N', ?, ?, '2026-01-01T00:00:00Z', ?, ?, ?)",
          id, remote_id, access, refresh, active, last_used ? std::optional<std::string>(last_used) : std::nullopt,
          *access ? std::optional<std::int64_t>(1700000000) : std::nullopt);
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  void write_file(const std::string& remote_id, const ProfileAuthState& s) {
    ASSERT_TRUE(profile_auth::save_for_remote_id(pool_->profile_root(), remote_id, s));
  }

  TempDir dir_;
  std::optional<Pool> pool_;
};

TEST_F(UserTest, CurrentUserIsTheNewestActiveRow) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::int64_t, std::string, int, const char*>> rows;  // id, remote id, active, last used
    std::optional<std::string> expected;                                        // remote id of the current user
  };
  const Case cases[] = {
      {"nobody active", {{1, "a", 0, "2026-01-02T00:00:00Z"}}, std::nullopt},
      {"later last_used_at wins", {{1, "a", 1, "2026-01-03T00:00:00Z"}, {2, "b", 1, "2026-01-02T00:00:00Z"}}, "a"},
      {"equal times: higher id", {{1, "a", 1, "2026-01-02T00:00:00Z"}, {2, "b", 1, "2026-01-02T00:00:00Z"}}, "b"},
      {"inactive newer row ignored", {{1, "a", 1, "2026-01-01T00:00:00Z"}, {2, "b", 0, "2026-01-09T00:00:00Z"}}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*pool_, "DELETE FROM users");
    for (const auto& [id, rid, active, used] : c.rows) {
      insert_row(id, rid, active, used);
      write_file(rid, {"at-" + rid, "rt-" + rid, 10, 20});
    }
    auto got = User::get_current(*pool_);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ((*got)->remote_id, *c.expected);
      EXPECT_EQ((*got)->access_token, "at-" + *c.expected);
      EXPECT_EQ((*got)->refresh_token, "rt-" + *c.expected);
      EXPECT_EQ((*got)->token_expires_at, 10);
      EXPECT_EQ((*got)->refresh_token_expires_at, 20);
    }
  }
}

TEST_F(UserTest, CredentialFileDecidesWhetherSomeoneIsSignedIn) {
  insert_row(1, "u-1", 1, "2026-01-01T00:00:00Z");
  // No file, no tokens in the row: signed out.
  EXPECT_FALSE(*User::get_current(*pool_));
  // A file with an empty access token: signed out, even with a refresh token.
  write_file("u-1", {"", "refresh", std::nullopt, std::nullopt});
  EXPECT_FALSE(*User::get_current(*pool_));
  // Damaged file: the reader's error, file and row untouched.
  { std::ofstream(dir_ / "profiles" / "u-1" / "account.json", std::ios::trunc) << "{ not json"; }
  auto damaged = User::get_current(*pool_);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message.find("line"), std::string::npos) << damaged.error().message;
  // A directory where the file should be: the system's error.
  std::filesystem::remove(dir_ / "profiles" / "u-1" / "account.json");
  std::filesystem::create_directory(dir_ / "profiles" / "u-1" / "account.json");
  auto unreadable = User::get_current(*pool_);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message.find("Is a directory"), std::string::npos);
  // Storage root not attached yet.
  auto no_root = User::get_current(pool_->with_profile_root(std::nullopt));
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message, "profile auth storage root is not initialized");
}

TEST_F(UserTest, TokensLeftInTheRowMoveIntoTheFile) {
  insert_row(1, "u-1", 1, "2026-01-01T00:00:00Z", "old-access", "old-refresh");
  auto got = User::get_current(*pool_);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message);
  EXPECT_EQ((*got)->access_token, "old-access");
  EXPECT_EQ((*got)->token_expires_at, 1700000000);
  EXPECT_EQ(strings(*pool_,
                    "SELECT access_token || '|' || refresh_token || '|' || "
                    "COALESCE(token_expires_at, 'null') AS v FROM users"),
            std::vector<std::string>{"||null"});
  EXPECT_EQ(*profile_auth::load_for_remote_id(pool_->profile_root(), "u-1"),
            (ProfileAuthState{"old-access", "old-refresh", 1700000000, std::nullopt}));
  // From now on the file answers.
  auto again = User::get_current(*pool_);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->access_token, "old-access");
}

TEST_F(UserTest, FailedMoveOfRowTokensKeepsTheRow) {
  insert_row(1, "u-1", 1, "2026-01-01T00:00:00Z", "old-access", "old-refresh");
  std::filesystem::create_directories(dir_ / "profiles");
  std::ofstream(dir_ / "profiles" / "u-1") << "a file where the profile directory belongs";
  auto got = User::get_current(*pool_);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message.empty());
  EXPECT_EQ(strings(*pool_, "SELECT access_token AS v FROM users"), std::vector<std::string>{"old-access"});
}

User signed_in(const std::string& remote_id, const std::string& name) {
  User u;
  u.remote_id = remote_id;
  u.email = remote_id + "@example.org";
  u.name = name;
  u.avatar = "https://example.org/a.png";
  u.access_token = "access-" + remote_id;
  u.refresh_token = "refresh-" + remote_id;
  u.token_expires_at = 1700000000;
  u.created_at = "2026-01-0" + std::to_string(name.size()) + "T00:00:00.000000+00:00";
  u.org_id = "org-1";
  u.org_name = "Org";
  u.member_id = "m-1";
  return u;
}

TEST_F(UserTest, SignInSignOutAndSignInAgain) {
  auto first = User::save_as_current(*pool_, signed_in("u-1", "A"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->access_token.empty());
  EXPECT_FALSE(first->token_expires_at);
  EXPECT_EQ(first->last_used_at, first->created_at);
  auto second = User::save_as_current(*pool_, signed_in("u-2", "BB"));
  ASSERT_TRUE(second);

  auto current = User::get_current(*pool_);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->remote_id, "u-2");
  EXPECT_EQ((*current)->access_token, "access-u-2");
  // No token ever reaches the table.
  EXPECT_EQ(strings(*pool_,
                    "SELECT remote_id || ':' || is_active || ':' || access_token || refresh_token || "
                    "COALESCE(token_expires_at, '') || COALESCE(refresh_token_expires_at, '') AS v "
                    "FROM users ORDER BY id"),
            (std::vector<std::string>{"u-1:0:", "u-2:1:"}));

  // Sign out: nobody, the file is gone, preferences stay.
  ASSERT_TRUE(User::logout_current(*pool_));
  EXPECT_FALSE(*User::get_current(*pool_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "profiles" / "u-2" / "account.json"));

  // Signing in again with a known account keeps its id and created_at.
  User again = signed_in("u-1", "Renamed");
  again.last_used_at = "2026-02-01T00:00:00.000000+00:00";
  auto back = User::save_as_current(*pool_, again);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, first->id);
  EXPECT_EQ(back->created_at, first->created_at);
  EXPECT_EQ(back->name, "Renamed");
  EXPECT_EQ(back->last_used_at, "2026-02-01T00:00:00.000000+00:00");
  EXPECT_EQ(strings(*pool_, "SELECT remote_id AS v FROM users WHERE is_active = 1"), std::vector<std::string>{"u-1"});
}

TEST_F(UserTest, SignOutGoesOnWhenAFileCannotBeRemoved) {
  ASSERT_TRUE(User::save_as_current(*pool_, signed_in("u-1", "A")));
  // Replace the file by a non-empty directory: unlink fails.
  const auto file = dir_ / "profiles" / "u-1" / "account.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "x");
  ASSERT_TRUE(User::logout_current(*pool_));
  EXPECT_FALSE(*User::get_current(*pool_));
}

TEST_F(UserTest, SignOutWipesTheTokensOfAFileItCannotRemove) {
  ASSERT_TRUE(User::save_as_current(*pool_, signed_in("u-1", "A")));
  const auto profile = dir_ / "profiles" / "u-1";
  log::Capture capture;
  {
    EntriesCannotBeRemoved refuse(dir_.path(), profile);
    ASSERT_TRUE(User::logout_current(*pool_));
  }
  ASSERT_TRUE(std::filesystem::exists(profile / "account.json"));
  std::ifstream in(profile / "account.json", std::ios::binary);
  const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, profile_auth::encode(ProfileAuthState{}));
  EXPECT_FALSE(*User::get_current(*pool_));

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "kelvaro_lib::db");
  EXPECT_TRUE(records[0].message.starts_with("[logout] credential file not removed: failed to remove "))
      << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with("; its tokens were wiped in place")) << records[0].message;
  for (const char* token : {"access-u-1", "refresh-u-1"}) {
    EXPECT_EQ(records[0].message.find(token), std::string::npos);
  }
}

// A rotated pair is the only one the server still takes: when its file cannot be written it must not be lost, and
// the spent pair on disk must never come back.
TEST_F(UserTest, PairThatCannotBeWrittenIsUsedAndWrittenLater) {
  ASSERT_TRUE(User::save_as_current(*pool_, signed_in("u-1", "A")));
  const auto profile = dir_ / "profiles" / "u-1";
  const ProfileAuthState rotated{"access-2", "refresh-2", 1800000000, 1900000000};
  const ProfileAuthState newer{"access-3", "refresh-3", 1800000100, std::nullopt};
  {
    EntriesCannotBeRemoved refuse(dir_.path(), profile);
    EXPECT_FALSE(User::save_auth_state(*pool_, "u-1", rotated));
    EXPECT_TRUE(User::has_unsaved_auth_state(*pool_, "u-1"));
    for (int read = 0; read < 2; ++read) {
      auto got = User::get_current(*pool_);
      ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message);
      EXPECT_EQ((ProfileAuthState{(*got)->access_token, (*got)->refresh_token, (*got)->token_expires_at,
                                  (*got)->refresh_token_expires_at}),
                rotated);
    }
    EXPECT_EQ(profile_auth::load_for_remote_id(pool_->profile_root(), "u-1")->value().refresh_token, "refresh-u-1");
    // A newer pair replaces the waiting one.
    EXPECT_FALSE(User::save_auth_state(*pool_, "u-1", newer));
    EXPECT_EQ((*User::get_current(*pool_))->access_token, "access-3");
  }
  // The next read writes it and from then on the file answers.
  auto got = User::get_current(*pool_);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->refresh_token, "refresh-3");
  EXPECT_FALSE(User::has_unsaved_auth_state(*pool_, "u-1"));
  EXPECT_EQ(*profile_auth::load_for_remote_id(pool_->profile_root(), "u-1"), newer);
}

TEST_F(UserTest, SignInAndSignOutDropAPairThatCouldNotBeWritten) {
  const auto profile = dir_ / "profiles" / "u-1";
  const ProfileAuthState rotated{"access-2", "refresh-2", std::nullopt, std::nullopt};
  for (const bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "sign-in");
    ASSERT_TRUE(User::save_as_current(*pool_, signed_in("u-1", "A")));
    {
      EntriesCannotBeRemoved refuse(dir_.path(), profile);
      EXPECT_FALSE(User::save_auth_state(*pool_, "u-1", rotated));
    }
    if (sign_out) {
      ASSERT_TRUE(User::logout_current(*pool_));
      EXPECT_FALSE(*User::get_current(*pool_));
    } else {
      ASSERT_TRUE(User::save_as_current(*pool_, signed_in("u-1", "A")));
      EXPECT_EQ((*User::get_current(*pool_))->access_token, "access-u-1");
    }
    EXPECT_FALSE(User::has_unsaved_auth_state(*pool_, "u-1"));
  }
}

TEST_F(UserTest, UpdateProfileKeepsLastUsedWhenNoneIsGiven) {
  auto stored = User::save_as_current(*pool_, signed_in("u-1", "A"));
  ASSERT_TRUE(stored);
  User changed = *stored;
  changed.name = "New name";
  changed.org_id = std::nullopt;
  changed.last_used_at = std::nullopt;
  changed.is_active = 0;
  ASSERT_TRUE(User::update_profile(*pool_, changed));
  EXPECT_EQ(strings(*pool_,
                    "SELECT name || ':' || COALESCE(org_id, 'null') || ':' || last_used_at || ':' || "
                    "is_active AS v FROM users"),
            std::vector<std::string>{"New name:null:" + *stored->last_used_at + ":1"});
}

TEST(UserJson, PagesSeeNoTokens) {
  User u = signed_in("u-1", "A");
  u.id = 3;
  u.is_active = 1;
  u.avatar = std::nullopt;
  EXPECT_EQ(
      json::dump(u.to_json()),
      R"({"id":3,"remote_id":"u-1","email":"u-1@example.org","name":"A","avatar":null,"role":"USER",)"
      R"("access_token":"","refresh_token":"","created_at":"2026-01-01T00:00:00.000000+00:00","org_id":"org-1","org_name":"Org",)"
      R"("token_expires_at":1700000000,"refresh_token_expires_at":null,"member_id":"m-1","is_active":1,)"
      R"("last_used_at":null})");
}

}  // namespace
}  // namespace kelvaro::db
