#include "app/startup.hpp"

#include "db/db.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"

namespace kelvaro::app {

namespace {
constexpr std::string_view kLog = "kelvaro_lib";
}

Result<std::int64_t> finalize_stale_break_stubs(const db::Pool& pool, std::int64_t profile_id, UtcTime now) {
  const std::string at = timefmt::rfc3339_z(now);
  return pool.with_connection([&](db::Connection& c) {
    return c.execute(
        "UPDATE time_slots SET ended_at = ?1, "
        "duration_secs = MAX(0, CAST(strftime('%s', ?1) AS INTEGER) - CAST(strftime('%s', started_at) AS INTEGER)), "
        "synced = 0 "
        "WHERE synced = 2 AND (is_break = 1 OR time_type = 'BREAK') AND profile_id = ?2",
        at, profile_id);
  });
}

void recover_interrupted_slots(const db::Pool& pool, rt::Notify& sync_wake, const Clock& clock) {
  const std::int64_t profile_id = db::User::current_id(pool).value_or(std::nullopt).value_or(0);

  if (auto breaks = finalize_stale_break_stubs(pool, profile_id, clock.utc_now()); !breaks) {
    log::error(kLog, "[recovery] failed to recover break stubs at startup: {}", breaks.error().message);
  } else if (*breaks > 0) {
    log::info(kLog, "[recovery] finalized {} stale break stub(s) at startup", *breaks);
    sync_wake.notify_one();
  }

  auto work = pool.with_connection([&](db::Connection& c) {
    return c.execute(
        "UPDATE time_slots SET synced = 0 WHERE synced = 2 AND is_break = 0 AND time_type != 'BREAK' "
        "AND profile_id = ?",
        profile_id);
  });
  if (!work) {
    log::error(kLog, "[recovery] failed to recover stale slots at startup: {}", work.error().message);
  } else if (*work > 0) {
    log::info(kLog, "[recovery] recovered {} stale stub slots at startup", *work);
  }

  if (auto deleted = db::delete_stale_zero_duration_stubs(pool, profile_id); !deleted) {
    log::warn(kLog, "[recovery] failed to delete stale zero-duration recovered stubs: {}", deleted.error().message);
  } else if (*deleted > 0) {
    log::info(kLog, "[recovery] deleted {} stale zero-duration recovered stub(s)", *deleted);
  }
}

}  // namespace kelvaro::app
