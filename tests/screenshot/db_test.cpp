// Screenshot rows on a store built by the real migrations: the slot query across a rollover, a deleted slot, and
// the sweep reading the table.
#include <fstream>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "platform/base/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "screenshot/db_rows.hpp"
#include "test_support.hpp"

namespace kelvaro::screenshot {
namespace {

struct StoreFixture {
  kelvaro::test::TempDir dir;
  db::Pool pool = *db::init_db_at(dir.path());

  std::int64_t slot(std::int64_t profile, const char* started_at, bool is_break = false) {
    auto r = pool.with_connection([&](db::Connection& c) -> Result<std::int64_t> {
      auto n = c.execute("INSERT INTO time_slots (project_id, started_at, is_break, profile_id) VALUES ('p', ?, ?, ?)",
                         started_at, is_break ? 1 : 0, profile);
      if (!n) return fail(n.error());
      return c.last_insert_rowid();
    });
    EXPECT_TRUE(r) << r.error().message;
    return *r;
  }
};

TEST(DbRows, SlotQueryTakesTheLatestWorkSlotOfTheSameProfileStartedByTheCaptureTime) {
  StoreFixture f;
  DbScreenshotRows rows(f.pool);
  const auto first = f.slot(1, "2026-01-01T08:00:00Z");
  const auto rolled = f.slot(1, "2026-01-01T08:10:00Z");  // the slot after a ten-minute rollover
  f.slot(1, "2026-01-01T08:10:10Z", true);                // a break is never chosen
  f.slot(2, "2026-01-01T08:10:20Z");                      // nor another profile's slot
  f.slot(1, "2026-01-01T08:20:00+00:00");                 // same start as the next one, lower id
  const auto twin_higher = f.slot(1, "2026-01-01T08:20:00Z");
  struct Case {
    const char* taken_at;
    std::int64_t slot_id;
    std::optional<std::int64_t> expect;
  } cases[] = {
      {"2026-01-01T08:09:59.900+00:00", first, first},
      {"2026-01-01T08:10:30.5+00:00", first, rolled},  // captured across the rollover: the new slot
      {"2026-01-01T08:20:00+00:00", first, twin_higher},
      {"2026-01-01T07:59:00+00:00", first, std::nullopt},
      {"2026-01-01T08:15:00+00:00", 999, std::nullopt},  // the slot is gone: the caller keeps its own id
  };
  for (const auto& c : cases) {
    auto r = rows.slot_at(c.taken_at, c.slot_id);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expect) << c.taken_at;
  }
}

TEST(DbRows, InsertNeedsAnExistingSlotAndPathsAreListed) {
  StoreFixture f;
  DbScreenshotRows rows(f.pool);
  const auto s = f.slot(1, "2026-01-01T08:00:00Z");
  ASSERT_TRUE(rows.insert(s, "/d/a.jpg", "2026-01-01T08:01:00+00:00", "0b7e1d2c-1111-4aaa-8bbb-123456789abc"));
  EXPECT_FALSE(rows.insert(999, "/d/b.jpg", "2026-01-01T08:01:00+00:00", "0b7e1d2c-2222-4aaa-8bbb-123456789abc"));
  auto paths = rows.all_file_paths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, std::vector<std::string>{"/d/a.jpg"});
}

TEST(DbRows, DeletedSlotKeepsTheFileUntilTheSweep) {
  StoreFixture f;
  auto rows = std::make_shared<DbScreenshotRows>(f.pool);
  struct OneFile final : ScreenCapture {
    std::filesystem::path written;
    bool is_trusted() override { return true; }
    void request_access() override {}
    std::vector<MonitorResult> capture(const std::filesystem::path& dir) override {
      written = dir / "screenshot_20260101_080000_m0_abcd.jpg";
      std::ofstream(written) << std::string(2048, 'x');
      return {MonitorResult(written)};
    }
  };
  auto capture = std::make_shared<OneFile>();
  StoreDeps deps;
  deps.capture = capture;
  deps.tracking.store(true);
  deps.current_profile = []() -> Result<std::optional<std::string>> { return std::optional<std::string>("u1"); };
  deps.data_dir = [&f]() -> Result<std::filesystem::path> { return f.dir.path(); };
  deps.rows = rows;
  EXPECT_FALSE(take_screenshot_blocking({"offset 5s", 4242, false}, deps));
  EXPECT_TRUE(std::filesystem::exists(capture->written));
  EXPECT_TRUE(rows->all_file_paths()->empty());
}

TEST(DbRows, SweepTaskKeepsReferencedFilesAndDeletesOldOrphans) {
  StoreFixture f;
  DbScreenshotRows rows(f.pool);
  const auto screens = f.dir.path() / "screens";
  std::filesystem::create_directory(screens);
  const auto kept = screens / "kept.jpg";
  const auto orphan = screens / "orphan.jpg";
  for (const auto& p : {kept, orphan}) {
    std::ofstream(p) << "x";
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  }
  ASSERT_TRUE(rows.insert(f.slot(1, "2026-01-01T08:00:00Z"), kept.string(), "2026-01-01T08:01:00+00:00",
                          "0b7e1d2c-3333-4aaa-8bbb-123456789abc"));
  rt::Runtime runtime(1, 1);
  runtime.block_on(sweep_directory(f.pool, screens, SystemClock::shared()));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(orphan));
}

}  // namespace
}  // namespace kelvaro::screenshot
