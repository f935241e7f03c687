#include "app/startup.hpp"

#include "db/models/time_slot.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::app {

namespace {
constexpr std::string_view kStartupLog = "kelvaro_lib";
}

void recover_interrupted_slots(const db::Pool& pool, rt::Notify& sync_wake, const Clock& clock) {
  const std::int64_t profile_id = db::User::current_id(pool).value_or(std::nullopt).value_or(0);

  if (auto breaks = db::TimeSlot::finalize_stale_break_stubs(pool, profile_id, clock.utc_now()); !breaks) {
    log::error(kStartupLog, "[recovery] failed to recover break stubs at startup: {}", breaks.error().message);
  } else if (*breaks > 0) {
    log::info(kStartupLog, "[recovery] finalized {} stale break stub(s) at startup", *breaks);
    sync_wake.notify_one();
  }

  auto work = db::TimeSlot::release_open_work_stubs(pool, profile_id);
  if (!work) {
    log::error(kStartupLog, "[recovery] failed to recover stale slots at startup: {}", work.error().message);
  } else if (*work > 0) {
    log::info(kStartupLog, "[recovery] recovered {} stale stub slots at startup", *work);
  }

  if (auto deleted = db::TimeSlot::delete_stale_zero_duration_stubs(pool, profile_id); !deleted) {
    log::warn(kStartupLog, "[recovery] failed to delete stale zero-duration recovered stubs: {}",
              deleted.error().message);
  } else if (*deleted > 0) {
    log::info(kStartupLog, "[recovery] deleted {} stale zero-duration recovered stub(s)", *deleted);
  }
}

}  // namespace kelvaro::app
