// What of the signed-in profile still waits for the server.
#include "app/unsynced.hpp"

#include <gtest/gtest.h>

#include "app_harness.hpp"

using namespace kelvaro;

namespace {

class UnsyncedCount : public ::testing::Test, public test::AppHarness {};

TEST_F(UnsyncedCount, IsTheSignedInProfilesFinishedWork) {
  EXPECT_EQ(app::unsynced_count(app), 0);  // no pool registered yet
  register_pool();
  const auto id = sign_in("u-1");
  auto finished = [&](std::int64_t profile, std::int64_t synced) {
    ASSERT_TRUE(pool.with_connection([&](db::Connection& c) -> Result<void> {
      auto r = c.execute(
          "INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, synced, profile_id, time_type, "
          "started_at_local_date) VALUES ('p', '2026-01-01T09:00:00Z', '2026-01-01T09:10:00Z', 600, ?, ?, 'WORK', "
          "'2026-01-01')",
          synced, profile);
      if (!r) return fail(r.error());
      return {};
    }));
  };
  finished(0, 0);   // another profile's
  finished(id, 0);  // waiting for the server
  finished(id, 0);
  finished(id, 1);       // accepted
  insert_today(id, 50);  // still open
  EXPECT_EQ(app::unsynced_count(app), 2);
}

}  // namespace
