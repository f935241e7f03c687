#pragma once
// A migrated temp store whose current user signed in against the loopback server, as the sign-in command leaves
// it (the tokens in the profile's credential file). For the tests of the actors that read the current user.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "api/root.hpp"
#include "db/db.hpp"
#include "db/models/user.hpp"
#include "peer_server.hpp"
#include "test_support.hpp"

namespace kelvaro::test {

struct SignedInStore {
  explicit SignedInStore(api::ApiRoot r) : root(std::move(r)) {}

  TempDir tmp;
  api::ApiRoot root;
  db::Pool pool = db::init_db_at(tmp.path())->with_profile_root(tmp.path());

  // Signs `email` in over the server's API and stores it as the current user.
  db::User sign_in(std::string_view email = demo::kEmail, std::string_view password = demo::kPassword) {
    auto login = api::auth::login(root, email, password);
    EXPECT_TRUE(login) << login.error().message;
    db::User u;
    u.remote_id = login->user.id;
    u.email = login->user.email;
    u.name = login->user.display_name();
    u.role = login->user.role;
    u.access_token = login->access_token;
    u.refresh_token = login->refresh_token;
    u.created_at = "2026-01-01T00:00:00Z";
    u.last_used_at = "2026-01-01T00:00:00.000000+00:00";
    u.org_id = std::string(demo::kOrgId);
    u.member_id = std::string(demo::kMemberId);
    auto stored = db::User::save_as_current(pool, u);
    EXPECT_TRUE(stored) << stored.error().message;
    return current().value_or(db::User{});
  }
  // Stores the demo account with this pair as the current user (for servers the product's HTTP client cannot
  // reach, such as one with a certificate of the test's own authority).
  db::User store_demo(const std::pair<std::string, std::string>& tokens) {
    db::User u;
    u.remote_id = std::string(demo::kUserId);
    u.email = std::string(demo::kEmail);
    u.name = "Demo User";
    u.access_token = tokens.first;
    u.refresh_token = tokens.second;
    u.created_at = "2026-01-01T00:00:00Z";
    u.last_used_at = "2026-01-01T00:00:00.000000+00:00";
    u.org_id = std::string(demo::kOrgId);
    u.member_id = std::string(demo::kMemberId);
    auto stored = db::User::save_as_current(pool, u);
    EXPECT_TRUE(stored) << stored.error().message;
    return current().value_or(db::User{});
  }
  // Stores a new pair for the current user, as the sync engine's refresh does.
  void store_tokens(const std::pair<std::string, std::string>& tokens) {
    const auto user = current();
    ASSERT_TRUE(user);
    auto saved =
        db::User::save_auth_state(pool, user->remote_id, {tokens.first, tokens.second, std::nullopt, std::nullopt});
    ASSERT_TRUE(saved) << saved.error().message;
  }
  std::optional<db::User> current() const {
    auto u = db::User::get_current(pool);
    EXPECT_TRUE(u) << u.error().message;
    return u ? *u : std::nullopt;
  }
};

}  // namespace kelvaro::test
