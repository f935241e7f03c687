// Usage rows in a real database built by the migrations.
#include "app_tracker/usage_store.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "platform/base/time.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::app_tracker {
namespace {

using namespace std::chrono_literals;

struct StoredRow {
  std::int64_t slot;
  std::string app;
  std::string title;
  std::optional<std::string> url;
  std::int64_t secs;
  std::int64_t synced;
};

TEST(DbUsageStore, TwelveSamplesMakeOneSixtySecondRow) {
  test::TempDir dir;
  auto pool = db::init_db_at(dir.path());
  ASSERT_TRUE(pool) << pool.error().message;
  auto slot = pool->with_connection([](db::Connection& c) -> Result<std::int64_t> {
    auto r = c.execute("INSERT INTO time_slots (project_id, started_at) VALUES ('p', '2026-01-01T00:00:00Z')");
    if (!r) return fail(r.error());
    auto id = c.query_i64("SELECT last_insert_rowid()");
    if (!id) return fail(id.error());
    return id->value_or(0);
  });
  ASSERT_TRUE(slot) << slot.error().message;

  auto clock = std::make_shared<TestClock>();
  TrackingFlag tracking;
  tracking.store(true);
  CurrentSlotCell current;
  current.set(*slot);
  ActiveAppCell active;
  auto last_activity = models::make_cell<std::uint64_t>(0);
  SharedValue<TrackingSettings> settings;
  AppTracker t({std::make_shared<DbUsageStore>(*pool), tracking, current, settings_reader(settings), active,
                last_activity, clock});
  const OsSample browser{"Firefox", "Docs — it's \"quoted\"", "https://docs.example.com/a?b=1"};
  for (int i = 0; i < 12; ++i) {
    last_activity->store(static_cast<std::uint64_t>(timefmt::unix_seconds(clock->utc_now())));
    if (t.begin_pass(false).take_sample) t.finish_pass(browser);
    clock->advance(5s);
  }

  auto rows = pool->with_connection([](db::Connection& c) {
    return c.query("SELECT time_slot_id, app_name, window_title, url, duration_secs, synced FROM app_usage",
                   [](const db::Row& r) -> Result<StoredRow> {
                     return StoredRow{r.i64("time_slot_id"), r.text("app_name"),     r.text("window_title"),
                                      r.opt_text("url"),     r.i64("duration_secs"), r.i64("synced")};
                   });
  });
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.slot, *slot);
  EXPECT_EQ(row.app, "Firefox");
  EXPECT_EQ(row.title, browser.window_title);
  EXPECT_EQ(row.url, "docs.example.com");
  EXPECT_EQ(row.secs, 60);
  EXPECT_EQ(row.synced, 0);

  // A slot that does not exist refuses the row (foreign key); the total stays for the next flush.
  DbUsageStore store(*pool);
  UsageMap map;
  map[AppKey{"a", "t", std::nullopt}] = Accum{"2026-01-01T00:00:00.000000+00:00", 5};
  EXPECT_FALSE(flush(store, map, *slot + 1000));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(flush(store, map, *slot));
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace kelvaro::app_tracker
