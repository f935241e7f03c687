#include "db/models/time_slot.hpp"

#include "platform/base/time.hpp"

namespace kelvaro::db {

Result<std::int64_t> TimeSlot::finalize_stale_break_stubs(const Pool& pool, std::int64_t profile_id, UtcTime now) {
  const std::string at = timefmt::rfc3339_z(now);
  return pool.with_connection([&](Connection& c) {
    return c.execute(
        "UPDATE time_slots SET ended_at = ?1, "
        "duration_secs = MAX(0, CAST(strftime('%s', ?1) AS INTEGER) - CAST(strftime('%s', started_at) AS INTEGER)), "
        "synced = ?3 "
        "WHERE synced = ?4 AND (is_break = 1 OR time_type = 'BREAK') AND profile_id = ?2",
        at, profile_id, SlotSync::Pending, SlotSync::OpenStub);
  });
}

Result<std::int64_t> TimeSlot::release_open_work_stubs(const Pool& pool, std::int64_t profile_id) {
  return pool.with_connection([&](Connection& c) {
    return c.execute(
        "UPDATE time_slots SET synced = ? WHERE synced = ? AND is_break = 0 AND time_type != 'BREAK' "
        "AND profile_id = ?",
        SlotSync::Pending, SlotSync::OpenStub, profile_id);
  });
}

Result<std::int64_t> TimeSlot::delete_stale_zero_duration_stubs(const Pool& pool, std::int64_t profile_id) {
  return pool.with_connection([&](Connection& c) {
    return c.execute(
        "DELETE FROM time_slots WHERE profile_id = ? AND duration_secs = 0 AND synced = ? AND is_break = 0 "
        "AND time_type != 'BREAK' "
        "AND datetime(COALESCE(ended_at, started_at)) < datetime('now', '-10 minutes')",
        profile_id, SlotSync::Pending);
  });
}

}  // namespace kelvaro::db
