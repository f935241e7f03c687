#include "sync/maintenance.hpp"

#include <filesystem>
#include <vector>

#include "db/db.hpp"
#include "db/models/note.hpp"
#include "db/models/time_slot.hpp"
#include "platform/base/audit.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/crash/crash.hpp"
#include "platform/runtime/guard.hpp"
#include "screenshot/db_rows.hpp"

namespace kelvaro::sync {

namespace {

struct Reset {
  std::string_view sql;
  std::int64_t pending;  // the table's pending state
  std::string_view failure;
  std::string_view success;
};

}  // namespace

void post_sync_maintenance(const Engine& engine, std::uint32_t accepted_count, std::int64_t profile_id) {
  const db::Pool& pool = engine.pool;
  // Batch building never sends usage without an application name.
  write_or_log(pool, {"mark the unnamed app usage uploaded for profile", profile_id},
               "UPDATE app_usage SET synced = ?2 WHERE synced = ?3 AND trim(app_name) = '' AND time_slot_id IN "
               "(SELECT id FROM time_slots WHERE profile_id = ?1)",
               profile_id, db::AppUsageSync::Uploaded, db::AppUsageSync::Pending);

  auto orphans = execute(pool,
                         "UPDATE app_usage SET synced = ?2 WHERE synced = ?3 AND time_slot_id IN (SELECT id FROM "
                         "time_slots WHERE synced = ?4 AND profile_id = ?1)",
                         profile_id, db::AppUsageSync::Uploaded, db::AppUsageSync::Pending, db::SlotSync::Uploaded);
  if (!orphans)
    log::warn(kTarget, "[sync] orphan app_usage cleanup failed: {}", orphans.error().message);
  else if (*orphans > 0)
    log::info(kTarget, "[sync] marked {} orphan app_usage rows as synced", *orphans);

  auto stubs = db::TimeSlot::delete_stale_zero_duration_stubs(pool, profile_id);
  if (!stubs)
    log::warn(kTarget, "[sync] failed to delete stale zero-duration recovered stubs: {}", stubs.error().message);
  else if (*stubs > 0)
    log::info(kTarget, "[sync] deleted {} stale zero-duration recovered stub(s)", *stubs);

  if (accepted_count == 0) return;
  engine.emit("sync-completed", timefmt::rfc3339_shortest(engine.host.clock->utc_now()));

  // Parameters: ?1 the profile, ?2 the attempt ceiling, ?3 the table's pending state.
  static constexpr Reset kResets[] = {
      {"UPDATE time_slots SET sync_attempts = 0 WHERE profile_id = ?1 AND synced = ?3 AND sync_attempts >= ?2",
       db::stored(db::SlotSync::Pending), "[sync] failed to reset stuck slot attempts: {}",
       "[sync] reset sync_attempts for {} previously-stuck slot(s)"},
      {"UPDATE screenshots SET sync_attempts = 0 WHERE sync_attempts >= ?2 AND time_slot_id IN (SELECT id FROM "
       "time_slots WHERE synced = ?3 AND profile_id = ?1)",
       db::stored(db::SlotSync::Pending), "[sync] failed to reset stuck screenshot attempts: {}",
       "[sync] reset sync_attempts for {} previously-stuck screenshot(s)"},
      {"UPDATE idle_periods SET sync_attempts = 0 WHERE synced = ?3 AND sync_attempts >= ?2 AND time_slot_id IN "
       "(SELECT id FROM time_slots WHERE profile_id = ?1)",
       db::stored(db::IdlePeriodSync::Pending), "[sync] failed to reset stuck idle period attempts: {}",
       "[sync] reset sync_attempts for {} previously-stuck idle period(s)"},
      {"UPDATE notes SET sync_attempts = 0 WHERE synced = ?3 AND profile_id = ?1 AND sync_attempts >= ?2",
       db::stored(db::NoteSync::Pending), "[sync] failed to reset stuck note attempts: {}",
       "[sync] reset sync_attempts for {} previously-stuck note(s)"},
  };
  for (const Reset& r : kResets) {
    auto done = execute(pool, r.sql, profile_id, kAttemptCeiling, r.pending);
    if (!done)
      log::warn(kTarget, fmt::runtime(r.failure), done.error().message);
    else if (*done > 0)
      log::info(kTarget, fmt::runtime(r.success), *done);
  }
}

void cleanup_old_data(const Engine& engine) {
  const db::Pool& pool = engine.pool;
  auto stubs = execute(pool,
                       "DELETE FROM time_slots WHERE duration_secs = 0 AND synced IN (?, ?) AND is_break = 0 AND "
                       "time_type != 'BREAK' AND datetime(ended_at) < datetime('now', '-10 minutes')",
                       db::SlotSync::Pending, db::SlotSync::OpenStub);
  if (!stubs)
    log::warn(kTarget, "[cleanup] failed to delete stale zero-duration stubs: {}", stubs.error().message);
  else if (*stubs > 0)
    log::info(kTarget, "[cleanup] deleted {} stale zero-duration stub(s)", *stubs);

  struct GivenUp {
    std::int64_t slots = 0;
    std::int64_t seconds = 0;
  };
  auto given_up = pool.with_connection([](db::Connection& c) {
    return c.query_first(
        "SELECT COUNT(*) AS n, SUM(duration_secs) AS s FROM time_slots WHERE synced = ? AND sync_attempts >= ? AND "
        "datetime(ended_at) < datetime('now', '-7 days')",
        [](const db::Row& r) -> Result<GivenUp> {
          GivenUp g{r.i64("n"), r.opt_i64("s").value_or(0)};
          if (r.error()) return fail(*r.error());
          return g;
        },
        db::SlotSync::Pending, kAttemptCeiling);
  });
  const GivenUp lost = given_up && *given_up ? **given_up : GivenUp{};
  if (lost.slots > 0) {
    const std::string message = fmt::format(
        "Deleted {} tracked slot(s) totalling {}s that never reached the server \u2014 rejected until the retry "
        "ceiling and swept after 7 days; this time is now lost",
        lost.slots, lost.seconds);
    log::error(kTarget, "[cleanup] {}", message);
    audit::work_abandoned(lost.slots, lost.seconds);
    if (engine.host.outlets.reporter) engine.host.outlets.reporter->capture_message(message, crash::Level::Error);
  }

  auto old =
      execute(pool,
              "DELETE FROM time_slots WHERE "
              "(synced = ?2 AND datetime(ended_at) < datetime('now', '-24 hours') "
              "AND NOT EXISTS (SELECT 1 FROM screenshots s WHERE s.time_slot_id = time_slots.id AND s.synced = ?5) "
              "AND NOT EXISTS (SELECT 1 FROM idle_periods i WHERE i.time_slot_id = time_slots.id AND "
              "i.synced = ?6)) "
              "OR (synced = ?3 AND sync_attempts >= ?1 AND datetime(ended_at) < datetime('now', '-7 days')) "
              "OR (synced = ?4 AND datetime(ended_at) < datetime('now', '-7 days'))",
              kAttemptCeiling, db::SlotSync::Uploaded, db::SlotSync::Pending, db::SlotSync::SettledLocally,
              db::ScreenshotSync::Pending, db::IdlePeriodSync::Pending);
  if (!old)
    log::warn(kTarget, "[cleanup] failed to delete time_slots: {}", old.error().message);
  else if (*old > 0)
    log::info(kTarget, "[cleanup] deleted {} time_slots", *old);

  db::wal_maintenance(pool);
}

rt::Task<void> sweep_unreferenced_screenshots(const Engine& engine) {
  const std::filesystem::path& data_dir = engine.host.data_dir;
  if (data_dir.empty()) co_return;
  auto listing = rt::run_blocking([&data_dir] {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    std::filesystem::directory_iterator it(data_dir / "profiles", ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      dirs.push_back(it->path() / "screens");
    }
    return dirs;
  });
  std::vector<std::filesystem::path> dirs = co_await std::move(listing);
  dirs.push_back(data_dir / "screenshots");
  for (const std::filesystem::path& dir : dirs) {
    auto sweep = screenshot::sweep_directory(engine.pool, dir, engine.host.clock);
    co_await std::move(sweep);
  }
}

rt::Task<void> sync_cleanup_task(std::shared_ptr<const Engine> engine) {
  rt::Interval interval(co_await rt::asio::this_coro::executor, kCleanupPeriod);
  rt::StepGuard guard("hourly cleanup");
  for (;;) {
    auto tick = interval.tick();
    co_await std::move(tick);
    auto clean = guard.run(rt::run_blocking([&engine] { cleanup_old_data(*engine); }));
    co_await std::move(clean);
    auto sweep = guard.run(sweep_unreferenced_screenshots(*engine));
    co_await std::move(sweep);
  }
}

}  // namespace kelvaro::sync
