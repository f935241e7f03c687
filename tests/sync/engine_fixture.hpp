#pragma once
// The sync engine's tests: a migrated temp store with a signed-in profile, an engine over the scripted server seam, a
// test clock, recorded events, crash reports and log lines: what every sync test starts from.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_manifest.hpp"
#include "db/db.hpp"
#include "db/models/user.hpp"
#include "fake_sync_net.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "platform/crash/crash.hpp"
#include "shell_fakes.hpp"
#include "sync/engine.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::sync::test {

using kelvaro::test::FakeEventSink;
using kelvaro::test::FakeSyncNet;
using kelvaro::test::TempDir;

class RecordingReporter final : public crash::CrashReporter {
 public:
  std::string capture_message(std::string_view message, crash::Level level, const crash::Scope&) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(std::string(crash::level_name(level)) + " " + std::string(message));
    return "00000000-0000-4000-8000-000000000000";
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  // "level text", in order.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

inline api::ApiError server_error(std::uint16_t status, std::string code = "ERROR") {
  return api::ApiError::server(std::move(code), status);
}

inline api::auth::RefreshResponse refresh_reply(std::string access, std::string refresh,
                                                std::optional<std::uint64_t> expires_in = 3600,
                                                std::optional<std::uint64_t> refresh_expires_in = 86400) {
  api::auth::RefreshResponse r;
  r.access_token = std::move(access);
  r.refresh_token = std::move(refresh);
  r.expires_in = expires_in;
  r.refresh_token_expires_in = refresh_expires_in;
  return r;
}

// Forwards to the scripted seam, but runs a hook while a refresh or a batch post is on its way (another path
// rotating the pair meanwhile, say).
class HookedNet final : public SyncNet {
 public:
  HookedNet(std::shared_ptr<FakeSyncNet> inner, std::function<void()> during_refresh,
            std::function<void()> during_entries = {})
      : inner_(std::move(inner)), refresh_(std::move(during_refresh)), entries_(std::move(during_entries)) {}
  bool is_online(const api::ApiClient& c) override { return inner_->is_online(c); }
  ApiResult<api::auth::RefreshResponse> refresh_token(std::string_view t) override {
    if (refresh_) refresh_();
    return inner_->refresh_token(t);
  }
  ApiResult<api::sync::SyncTimeEntriesResponse> sync_time_entries(const api::ApiClient& c, std::string_view t,
                                                                  const api::sync::SyncClientContext& x,
                                                                  std::vector<api::sync::SyncTimeEntry> e) override {
    if (entries_) entries_();
    return inner_->sync_time_entries(c, t, x, std::move(e));
  }
  ApiResult<api::sync::IdlePeriodResponse> post_idle_period(const api::ApiClient& c, std::string_view t,
                                                            const api::sync::SyncClientContext& x,
                                                            const api::sync::IdlePeriodParams& p) override {
    return inner_->post_idle_period(c, t, x, p);
  }
  ApiResult<api::sync::ScreenshotResponse> upload_screenshot(const api::ApiClient& c, std::string_view t,
                                                             const api::sync::SyncClientContext& x,
                                                             const api::sync::ScreenshotParams& p) override {
    return inner_->upload_screenshot(c, t, x, p);
  }
  ApiResult<api::sync::NoteResponse> post_note(const api::ApiClient& c, std::string_view t,
                                               const api::sync::SyncClientContext& x,
                                               const api::sync::NoteParams& p) override {
    return inner_->post_note(c, t, x, p);
  }

 private:
  std::shared_ptr<FakeSyncNet> inner_;
  std::function<void()> refresh_;
  std::function<void()> entries_;
};

class SyncFixture : public ::testing::Test {
 protected:
  SyncFixture()
      : pool(open(tmp.path())),
        engine(host(), net, *pool,
               std::make_shared<const api::ApiClient>(
                   api::make_client(*api::ApiRoot::loopback(1), std::chrono::seconds(30)))) {}

  // Signs profile "member-1" in with the pair ("at-1", "rt-1") expiring `expires_in` seconds from the test clock's
  // now (none: no known expiry).
  db::User sign_in(std::optional<std::int64_t> expires_in = 3600) {
    db::User u;
    u.remote_id = "member-1";
    u.email = "member@example.org";
    u.name = "Member";
    u.access_token = "at-1";
    u.refresh_token = "rt-1";
    if (expires_in) u.token_expires_at = now() + *expires_in;
    u.created_at = "2026-01-01T00:00:00Z";
    u.last_used_at = "2026-01-01T00:00:00.000000+00:00";
    u.org_id = "0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d";
    auto stored = db::User::save_as_current(*pool, u);
    EXPECT_TRUE(stored) << stored.error().message;
    return *current();
  }
  std::optional<db::User> current() const {
    auto u = db::User::get_current(*pool);
    EXPECT_TRUE(u) << u.error().message;
    return u ? *u : std::nullopt;
  }
  std::int64_t now() const { return timefmt::unix_seconds(clock->utc_now()); }

  void exec(std::string_view sql) const {
    auto r = pool->with_connection([&](db::Connection& c) { return c.exec_script(sql); });
    ASSERT_TRUE(r) << r.error().message;
  }
  // The first column of every row as text ("null" for NULL).
  std::vector<std::string> strings(std::string_view sql) const {
    const std::string as_text = "SELECT CAST(v AS TEXT) AS v FROM (" + std::string(sql) + ")";
    auto rows = pool->with_connection([&](db::Connection& c) {
      return c.query(as_text, [](const db::Row& r) -> Result<std::string> {
        auto v = r.opt_text("v");
        if (r.error()) return fail(*r.error());
        return v.value_or("null");
      });
    });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<std::string>{};
  }
  std::string one(std::string_view sql) const {
    auto all = strings(sql);
    return all.size() == 1 ? all[0] : "<" + std::to_string(all.size()) + " rows>";
  }

  // A finished WORK slot of the signed-in profile; returns its id.
  std::int64_t insert_slot(const std::string& started_at = "2026-01-01T09:00:00Z", std::int64_t synced = 0,
                           std::optional<std::string> remote_id = std::nullopt, std::int64_t attempts = 0) {
    std::int64_t id = 0;
    auto r = pool->with_connection([&](db::Connection& c) -> Result<void> {
      auto done = c.execute(
          "INSERT INTO time_slots (profile_id, project_id, started_at, ended_at, duration_secs, activity_percent, "
          "keyboard_percent, mouse_percent, tracked_secs, client_id, is_break, time_type, started_at_local_date, "
          "synced, sync_attempts, remote_id) VALUES ((SELECT id FROM users WHERE remote_id = 'member-1'), "
          "'8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50', ?, ?, 600, 40, 30, 20, 600, ?, 0, "
          "'WORK', '2026-01-01', ?, ?, ?)",
          started_at, timefmt::rfc3339_z(*timefmt::parse_rfc3339(started_at) + std::chrono::seconds(600)),
          uuid::new_v4(), synced, attempts, remote_id);
      if (!done) return fail(done.error());
      id = c.last_insert_rowid();
      return {};
    });
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }
  // A screenshot row with a real file in the profile's folder; returns the row id.
  std::int64_t insert_screenshot(std::int64_t slot_id, const std::string& taken_at, std::int64_t attempts = 0,
                                 std::optional<std::string> client_id = std::nullopt) {
    const auto dir = tmp.path() / "profiles" / "member-1" / "screens";
    std::filesystem::create_directories(dir);
    const auto path = dir / ("screenshot_" + std::to_string(slot_id) + "_m0_" + std::to_string(++files_) + ".jpg");
    std::ofstream(path) << "jpeg bytes " << files_;
    std::int64_t id = 0;
    auto r = pool->with_connection([&](db::Connection& c) -> Result<void> {
      auto done = c.execute(
          "INSERT INTO screenshots (time_slot_id, file_path, taken_at, sync_attempts, client_screenshot_id) VALUES "
          "(?, ?, ?, ?, ?)",
          slot_id, path.string(), taken_at, attempts, client_id);
      if (!done) return fail(done.error());
      id = c.last_insert_rowid();
      return {};
    });
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }
  std::int64_t insert_idle(std::int64_t slot_id, const std::string& started_at, const std::string& ended_at,
                           std::optional<std::string> client_id = std::nullopt, std::int64_t duration = 120) {
    std::int64_t id = 0;
    auto r = pool->with_connection([&](db::Connection& c) -> Result<void> {
      auto done = c.execute(
          "INSERT INTO idle_periods (time_slot_id, started_at, ended_at, duration_secs, client_idle_id) VALUES (?, ?, "
          "?, ?, ?)",
          slot_id, started_at, ended_at, duration, client_id);
      if (!done) return fail(done.error());
      id = c.last_insert_rowid();
      return {};
    });
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }
  std::string screenshot_path(std::int64_t id) const {
    return one("SELECT file_path AS v FROM screenshots WHERE id = " + std::to_string(id));
  }

  // Log lines of the sync engine at `level`, in order.
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == level && r.target.starts_with("kelvaro_lib::sync")) out.push_back(r.message);
    }
    return out;
  }
  bool logged(std::string_view text) const {
    for (const auto& r : capture.records()) {
      if (r.message == text) return true;
    }
    return false;
  }

  static std::optional<db::Pool> open(const std::filesystem::path& dir) {
    auto opened = db::init_db_at(dir);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) throw std::runtime_error(opened.error().message);
    return opened->with_profile_root(dir);
  }
  // The program's outlets and its device id, kept in the manifest of the temp data directory.
  EngineHost host() {
    return EngineHost{.outlets = {.events = &events, .reporter = reporter},
                      .clock = clock,
                      .data_dir = tmp.path(),
                      .device_id = [dir = tmp.path()] { return app::ensure_device_id(dir); }};
  }

  TempDir tmp;
  // A day after the slots the tests store.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(UtcTime{} + std::chrono::seconds(1'767'312'000));
  std::shared_ptr<FakeSyncNet> net = std::make_shared<FakeSyncNet>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  FakeEventSink events;
  log::Capture capture;
  std::optional<db::Pool> pool;
  Engine engine;

 private:
  int files_ = 0;
};

}  // namespace kelvaro::sync::test
