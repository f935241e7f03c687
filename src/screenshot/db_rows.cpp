#include "screenshot/db_rows.hpp"

#include "db/models/time_slot.hpp"
#include "db/models/user.hpp"
#include "screenshot/sweep.hpp"

namespace kelvaro::screenshot {

namespace {

constexpr const char* kSlotQuery =
    "SELECT id FROM time_slots WHERE datetime(started_at) <= datetime(?) AND is_break = 0 AND profile_id = "
    "(SELECT profile_id FROM time_slots WHERE id = ?) ORDER BY datetime(started_at) DESC, id DESC LIMIT 1";
constexpr const char* kInsert =
    "INSERT INTO screenshots (time_slot_id, file_path, taken_at, synced, client_screenshot_id) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kPaths = "SELECT file_path FROM screenshots";

}  // namespace

Result<std::optional<std::int64_t>> DbScreenshotRows::slot_at(const std::string& taken_at, std::int64_t slot_id) {
  return pool_.with_connection([&](db::Connection& c) -> Result<std::optional<std::int64_t>> {
    return c.query_i64(kSlotQuery, taken_at, slot_id);
  });
}

Result<void> DbScreenshotRows::insert(std::int64_t slot_id, const std::string& file_path, const std::string& taken_at,
                                      const std::string& client_screenshot_id) {
  return pool_.with_connection([&](db::Connection& c) -> Result<void> {
    auto r = c.execute(kInsert, slot_id, file_path, taken_at, db::ScreenshotSync::Pending, client_screenshot_id);
    if (!r) return fail(r.error());
    return {};
  });
}

Result<std::vector<std::string>> DbScreenshotRows::all_file_paths() {
  return pool_.with_connection([](db::Connection& c) -> Result<std::vector<std::string>> {
    return c.query(kPaths, [](const db::Row& row) -> Result<std::string> {
      std::string path = row.text("file_path");
      if (row.error()) return fail(*row.error());
      return path;
    });
  });
}

Result<std::optional<std::string>> current_profile_remote_id(const db::Pool& pool) {
  auto user = db::User::get_current(pool);
  if (!user) return fail(user.error());
  if (!*user) return std::optional<std::string>{};
  return std::optional<std::string>((*user)->remote_id);
}

rt::Task<void> sweep_directory(db::Pool pool, std::filesystem::path dir, std::shared_ptr<const Clock> clock) {
  // The table first: a file stored after this read is younger than an hour and is kept anyway.
  const auto referenced = DbScreenshotRows(pool).all_file_paths();
  co_await rt::run_blocking([&] { sweep_directory_blocking(referenced, dir, *clock); });
}

}  // namespace kelvaro::screenshot
