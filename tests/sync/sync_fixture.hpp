#pragma once
// A store built by the real migrations with helpers to lay out slots, usage rows and screenshots as the timer and
// the capture actors write them, and to read back what the sync engine made of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "platform/crash/crash.hpp"
#include "sync/settle.hpp"
#include "test_support.hpp"

namespace kelvaro::sync::test {

inline constexpr std::int64_t kProfile = 7;

// One time_slots row; the defaults are a finished, waiting, active WORK slot of ten minutes.
struct SlotSpec {
  std::string project_id = "8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50";
  std::string started_at = "2026-01-05T09:00:00Z";
  std::optional<std::string> ended_at = "2026-01-05T09:10:00Z";
  std::int64_t duration_secs = 600;
  std::int64_t activity_percent = 55;
  std::int64_t keyboard_percent = 30;
  std::int64_t mouse_percent = 40;
  std::optional<std::string> client_id = std::nullopt;
  std::int64_t is_break = 0;
  std::string time_type = "WORK";
  std::int64_t tracked_secs = 330;
  std::optional<std::string> ip = std::nullopt;
  std::optional<std::string> mac = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::string> closed_reason = std::nullopt;
  std::optional<std::string> local_date = "2026-01-05";
  std::int64_t synced = 0;
  std::int64_t sync_attempts = 0;
  std::int64_t profile_id = kProfile;
};

struct UsageSpec {
  std::string app_name = "Editor";
  std::string window_title = "main.cpp";
  std::optional<std::string> url = std::nullopt;
  std::int64_t duration_secs = 60;
  std::string started_at = "2026-01-05T09:01:00.000000+00:00";
  std::int64_t synced = 0;
};

// What the engine left in a slot's row.
struct SlotState {
  std::int64_t synced = 0;
  std::int64_t sync_attempts = 0;
  std::optional<std::string> remote_id{};
  std::optional<std::string> closed_reason{};
  std::optional<std::string> client_id{};
  std::string started_at{};
  std::optional<std::string> ended_at{};
  std::int64_t duration_secs = 0;
  bool operator==(const SlotState&) const = default;
};

inline void PrintTo(const SlotState& s, std::ostream* os) {
  *os << "{synced=" << s.synced << " attempts=" << s.sync_attempts << " remote=" << s.remote_id.value_or("NULL")
      << " reason=" << s.closed_reason.value_or("NULL") << "}";
}

class Store {
 public:
  Store() : pool_(open()) {}
  const db::Pool& pool() const { return pool_; }
  const kelvaro::test::TempDir& dir() const { return dir_; }

  std::int64_t slot(const SlotSpec& s = {}) {
    return insert(
        "INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, activity_percent, keyboard_percent, "
        "mouse_percent, client_id, is_break, time_type, tracked_secs, network_public_ip, network_gateway_mac, "
        "network_unavailability_reason, closed_reason, started_at_local_date, synced, sync_attempts, profile_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        s.project_id, s.started_at, s.ended_at, s.duration_secs, s.activity_percent, s.keyboard_percent,
        s.mouse_percent, s.client_id, s.is_break, s.time_type, s.tracked_secs, s.ip, s.mac, s.reason, s.closed_reason,
        s.local_date, s.synced, s.sync_attempts, s.profile_id);
  }

  std::int64_t usage(std::int64_t slot_id, const UsageSpec& u = {}) {
    return insert(
        "INSERT INTO app_usage (time_slot_id, app_name, window_title, url, duration_secs, started_at, synced) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        slot_id, u.app_name, u.window_title, u.url, u.duration_secs, u.started_at, u.synced);
  }

  std::int64_t screenshot(std::int64_t slot_id, const std::string& file_path, std::int64_t synced = 0) {
    return insert("INSERT INTO screenshots (time_slot_id, file_path, taken_at, synced) VALUES (?, ?, ?, ?)", slot_id,
                  file_path, "2026-01-05T09:03:00.000000+00:00", synced);
  }

  SlotState state(std::int64_t slot_id) const {
    auto r = pool_.with_connection([&](db::Connection& c) {
      return c.query_first(
          "SELECT synced, sync_attempts, remote_id, closed_reason, client_id, started_at, ended_at, duration_secs "
          "FROM time_slots WHERE id = ?",
          [](const db::Row& row) -> Result<SlotState> {
            SlotState s{row.i64("synced"),         row.i64("sync_attempts"),
                        row.opt_text("remote_id"), row.opt_text("closed_reason"),
                        row.opt_text("client_id"), row.text("started_at"),
                        row.opt_text("ended_at"),  row.i64("duration_secs")};
            if (row.error()) return fail(*row.error());
            return s;
          },
          slot_id);
    });
    EXPECT_TRUE(r && *r) << "slot " << slot_id;
    return r && *r ? **r : SlotState{};
  }

  // (started_at, duration_secs, synced) of a usage row.
  std::tuple<std::string, std::int64_t, std::int64_t> usage_row(std::int64_t id) const {
    auto r = pool_.with_connection([&](db::Connection& c) {
      return c.query_first(
          "SELECT started_at, duration_secs, synced FROM app_usage WHERE id = ?",
          [](const db::Row& row) -> Result<std::tuple<std::string, std::int64_t, std::int64_t>> {
            auto t = std::tuple{row.text("started_at"), row.i64("duration_secs"), row.i64("synced")};
            if (row.error()) return fail(*row.error());
            return t;
          },
          id);
    });
    EXPECT_TRUE(r && *r) << "usage " << id;
    return r && *r ? **r : std::tuple<std::string, std::int64_t, std::int64_t>{};
  }

  std::int64_t screenshot_synced(std::int64_t id) const {
    return scalar("SELECT synced FROM screenshots WHERE id = ?", id);
  }

  template <class... Args>
  std::int64_t scalar(std::string_view sql, Args&&... args) const {
    auto r = pool_.with_connection([&](db::Connection& c) { return c.query_i64(sql, std::forward<Args>(args)...); });
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r && *r ? **r : -1;
  }

  template <class... Args>
  void exec(std::string_view sql, Args&&... args) {
    auto r = pool_.with_connection([&](db::Connection& c) { return c.execute(sql, std::forward<Args>(args)...); });
    ASSERT_TRUE(r) << r.error().message;
  }

 private:
  db::Pool open() {
    auto pool = db::init_db_at(dir_.path());
    EXPECT_TRUE(pool) << pool.error().message;
    return *pool;
  }
  template <class... Args>
  std::int64_t insert(std::string_view sql, Args&&... args) {
    auto r = pool_.with_connection([&](db::Connection& c) -> Result<std::int64_t> {
      auto n = c.execute(sql, std::forward<Args>(args)...);
      if (!n) return fail(n.error());
      return c.last_insert_rowid();
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : -1;
  }

  kelvaro::test::TempDir dir_;
  db::Pool pool_;
};

// A crash reporter that keeps every message with its scope.
class RecordingReporter final : public crash::CrashReporter {
 public:
  struct Message {
    std::string text;
    crash::Level level;
    crash::Scope scope;
  };
  std::string capture_message(std::string_view message, crash::Level level, const crash::Scope& scope) override {
    std::lock_guard lock(mu_);
    messages_.push_back({std::string(message), level, scope});
    return "00000000-0000-4000-8000-000000000000";
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m.scope.tags.at("sync.failure_stage"));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

}  // namespace kelvaro::sync::test
