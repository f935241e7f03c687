// The per-cycle maintenance and the database part of the hourly cleanup, on a real store. Ages are relative to the
// database's own 'now', as the statements compare them.
#include "sync/maintenance.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace kelvaro::sync::test {
namespace {

class MaintenanceTest : public SyncFixture {
 protected:
  void SetUp() override { sign_in(); }
  // A slot of the profile that ended `ago` (an SQLite modifier such as '-25 hours'); returns its id.
  std::int64_t slot_ended(const std::string& ago, std::int64_t synced, std::int64_t attempts = 0,
                          std::int64_t duration = 600) {
    std::int64_t id = 0;
    auto r = pool->with_connection([&](db::Connection& c) -> Result<void> {
      auto done = c.execute(
          "INSERT INTO time_slots (profile_id, project_id, started_at, ended_at, duration_secs, is_break, "
          "time_type, synced, sync_attempts) VALUES (1, 'p', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?, '-10 "
          "minutes'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?), ?, 0, 'WORK', ?, ?)",
          ago, ago, duration, synced, attempts);
      if (!done) return fail(done.error());
      id = c.last_insert_rowid();
      return {};
    });
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }
  std::vector<std::string> slots() const { return strings("SELECT id AS v FROM time_slots ORDER BY id"); }
};

TEST_F(MaintenanceTest, CycleWithoutAcceptedSlotsOnlyRetiresUsageAndStubs) {
  const std::int64_t accepted = slot_ended("-1 hours", 1);
  const std::int64_t stuck = slot_ended("-2 hours", 0, 20);
  const std::int64_t stub = slot_ended("-11 minutes", 0, 0, 0);
  exec("INSERT INTO app_usage (time_slot_id, app_name, window_title, duration_secs, started_at) VALUES (" +
       std::to_string(accepted) + ", 'Editor', 't', 60, 'x'), (" + std::to_string(stuck) + ", '  ', 't', 60, 'x')");
  post_sync_maintenance(engine, 0, 1);
  EXPECT_EQ(one("SELECT GROUP_CONCAT(synced, ',') AS v FROM app_usage"), "1,1");
  EXPECT_EQ(slots(), (std::vector<std::string>{std::to_string(accepted), std::to_string(stuck)}));
  EXPECT_EQ(one("SELECT sync_attempts AS v FROM time_slots WHERE id = " + std::to_string(stuck)), "20");
  EXPECT_EQ(events.count("sync-completed"), 0u);
  (void)stub;

  post_sync_maintenance(engine, 1, 1);
  EXPECT_EQ(one("SELECT sync_attempts AS v FROM time_slots WHERE id = " + std::to_string(stuck)), "0");
  EXPECT_EQ(events.count("sync-completed"), 1u);
  EXPECT_TRUE(logged("[sync] reset sync_attempts for 1 previously-stuck slot(s)"));
}

TEST_F(MaintenanceTest, HourlyCleanupKeepsWhatStillHasToGoAndReportsLostWork) {
  struct Row {
    const char* name;
    std::string ago;
    std::int64_t synced;
    std::int64_t attempts;
    std::int64_t duration;
    bool pending_shot;
    bool kept;
  };
  const Row rows[] = {
      {"open stub, empty, ended 11 minutes ago", "-11 minutes", 2, 0, 0, false, false},
      {"empty stub ended 5 minutes ago", "-5 minutes", 0, 0, 0, false, true},
      {"accepted 25 hours ago", "-25 hours", 1, 0, 600, false, false},
      {"accepted 25 hours ago with a pending screenshot", "-25 hours", 1, 0, 600, true, true},
      {"accepted 23 hours ago", "-23 hours", 1, 0, 600, false, true},
      {"given up 8 days ago", "-8 days", 0, 20, 540, false, false},
      {"given up 6 days ago", "-6 days", 0, 20, 600, false, true},
      {"settled 8 days ago", "-8 days", 3, 0, 600, false, false},
      {"held by policy 8 days ago", "-8 days", 4, 0, 600, false, true},
  };
  std::vector<std::string> expected;
  for (const Row& r : rows) {
    const std::int64_t id = slot_ended(r.ago, r.synced, r.attempts, r.duration);
    if (r.pending_shot) insert_screenshot(id, "2026-01-01T09:00:00Z");
    if (r.kept) expected.push_back(std::to_string(id));
  }
  cleanup_old_data(engine);
  EXPECT_EQ(slots(), expected);

  const std::string lost =
      "Deleted 1 tracked slot(s) totalling 540s that never reached the server \u2014 rejected until the retry ceiling "
      "and swept after 7 days; this time is now lost";
  EXPECT_TRUE(logged("[cleanup] " + lost));
  EXPECT_TRUE(logged("WORK_ABANDONED slots=1 seconds=540"));
  EXPECT_EQ(reporter->messages(), std::vector<std::string>{"error " + lost});
}

}  // namespace
}  // namespace kelvaro::sync::test
