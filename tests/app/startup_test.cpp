#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

using namespace kelvaro;
using namespace std::chrono_literals;

namespace {

struct Row {
  std::string started_at;
  std::optional<std::string> ended_at;
  std::int64_t duration_secs;
  std::int64_t synced;
};

class Recovery : public ::testing::Test {
 protected:
  test::TempDir tmp;
  db::Pool pool = *db::init_db_at(tmp.path());

  std::int64_t insert(std::int64_t profile, bool is_break, std::string started, std::int64_t duration,
                      std::int64_t synced, std::optional<std::string> ended = std::nullopt) {
    return *pool.with_connection([&](db::Connection& c) -> Result<std::int64_t> {
      auto r = c.execute(
          "INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, synced, is_break, profile_id, "
          "time_type) VALUES ('p', ?, ?, ?, ?, ?, ?, ?)",
          started, ended, duration, synced, is_break ? 1 : 0, profile, std::string(is_break ? "BREAK" : "WORK"));
      if (!r) return fail(r.error());
      return c.last_insert_rowid();
    });
  }
  std::optional<Row> row(std::int64_t id) {
    auto r = pool.with_connection([&](db::Connection& c) -> Result<std::optional<Row>> {
      return c.query_first(
          "SELECT started_at, ended_at, duration_secs, synced FROM time_slots WHERE id = ?",
          [](const db::Row& row) -> Result<Row> {
            return Row{row.text("started_at"), row.opt_text("ended_at"), row.i64("duration_secs"), row.i64("synced")};
          },
          id);
    });
    return r ? *r : std::nullopt;
  }
  static std::string ago(std::chrono::seconds d) { return timefmt::rfc3339_z(std::chrono::system_clock::now() - d); }
};

}  // namespace

TEST_F(Recovery, ClosesBreaksReleasesWorkAndDropsStaleEmptyStubs) {
  TestClock clock(*timefmt::parse_rfc3339("2026-03-02T18:00:05Z"));
  const auto brk = insert(0, true, "2026-03-02T12:00:00Z", 0, 2);
  const auto future_break = insert(0, true, "2026-03-02T19:00:00Z", 0, 2);
  const auto worked = insert(0, false, ago(7min), 360, 2, ago(1min));
  const auto young_empty = insert(0, false, ago(5min + 30s), 0, 2);
  const auto old_empty = insert(0, false, ago(20min), 0, 2);
  const auto other_profile = insert(9, false, ago(20min), 0, 2);

  rt::Notify wake;
  log::Capture capture;
  app::recover_interrupted_slots(pool, wake, clock);

  auto b = row(brk);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ended_at, "2026-03-02T18:00:05Z");
  EXPECT_EQ(b->duration_secs, 21605);
  EXPECT_EQ(b->synced, 0);
  EXPECT_EQ(row(future_break)->duration_secs, 0);
  EXPECT_EQ(row(future_break)->synced, 0);
  EXPECT_EQ(row(worked)->duration_secs, 360);
  EXPECT_EQ(row(worked)->synced, 0);
  EXPECT_EQ(row(young_empty)->synced, 0);  // released, deleted by a later sweep once ten minutes old
  EXPECT_FALSE(row(old_empty));
  EXPECT_EQ(row(other_profile)->synced, 2);
  EXPECT_TRUE(wake.try_take());

  EXPECT_EQ(capture.messages("kelvaro_lib"),
            (std::vector<std::string>{"[recovery] finalized 2 stale break stub(s) at startup",
                                      "[recovery] recovered 3 stale stub slots at startup",
                                      "[recovery] deleted 1 stale zero-duration recovered stub(s)"}));
}

TEST_F(Recovery, NothingOpenLogsNothingAndDoesNotWakeTheSync) {
  insert(0, false, ago(3h), 600, 1, ago(2h));
  rt::Notify wake;
  log::Capture capture;
  app::recover_interrupted_slots(pool, wake, TestClock{});
  EXPECT_TRUE(capture.messages("kelvaro_lib").empty());
  EXPECT_FALSE(wake.try_take());
}
