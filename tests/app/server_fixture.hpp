#pragma once
// A migrated temp store with a user signed in against the loopback server, and an application handle over fakes.
#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "app/app_handle.hpp"
#include "db/db.hpp"
#include "db/models/profile_auth.hpp"
#include "db/models/user.hpp"
#include "peer_server_suite.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "shell_fakes.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::test {

class SignedInFixture : public PeerServerSuite {
 protected:
  void SetUp() override {
    PeerServerSuite::SetUp();
    root = *api::ApiRoot::loopback(server_->port());
    auto opened = db::init_db_at(tmp.path());
    ASSERT_TRUE(opened) << opened.error().message;
    pool.emplace(opened->with_profile_root(tmp.path()));
    app.events = &events;
    app.registry = std::make_shared<app::Registry>();
    app.clock = clock;
    app.data_dir = tmp.path();
    app.registry->pool.set(*pool);
  }

  // Signs `email` in as the sign-in command would and makes it the current user; requests so far are forgotten.
  db::User sign_in(std::string_view email = demo::kEmail, std::string_view password = demo::kPassword) {
    auto login = api::auth::login(root, email, password);
    EXPECT_TRUE(login) << login.error().message;
    db::User u;
    u.remote_id = login->user.id;
    u.email = login->user.email;
    u.name = login->user.display_name();
    u.avatar = login->user.avatar;
    u.role = login->user.role;
    u.access_token = login->access_token;
    u.refresh_token = login->refresh_token;
    u.created_at = "2026-01-01T00:00:00Z";
    u.last_used_at = "2026-01-01T00:00:00.000000+00:00";
    auto stored = db::User::save_as_current(*pool, u);
    EXPECT_TRUE(stored) << stored.error().message;
    server_->clear_requests();
    return *current();
  }
  std::optional<db::User> current() const {
    auto u = db::User::get_current(*pool);
    EXPECT_TRUE(u) << u.error().message;
    return u ? *u : std::nullopt;
  }
  // Paths the server was asked for, without the API prefix, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.path.substr(7));
    return out;
  }
  void exec(std::string_view sql) const {
    auto r = pool->with_connection([&](db::Connection& c) { return c.exec_script(sql); });
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == log::Level::Warn && r.target.starts_with("kelvaro_lib::app")) out.push_back(r.message);
    }
    return out;
  }

  TempDir tmp;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  FakeEventSink events;
  log::Capture capture;
  api::ApiRoot root = *api::ApiRoot::loopback(1);
  std::optional<db::Pool> pool;
  app::AppHandle app;
};

}  // namespace kelvaro::test
