#include "app/timer_state.hpp"

#include "db/db.hpp"
#include "db/models/user.hpp"
#include "timer/slot_db.hpp"
#include "timer/slots.hpp"

namespace kelvaro::app {

std::uint64_t cmd_get_today_secs(const AppHandle& app) {
  auto pool = app.registry->pool.get();
  if (!pool) return 0;
  const std::int64_t profile_id = db::User::current_id(*pool).value_or(std::nullopt).value_or(0);
  auto slots = timer::make_pool_slot_db(*pool);
  const std::int64_t secs = timer::get_today_secs(*slots, *app.clock, profile_id);
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::int64_t cmd_get_unsynced_count(const AppHandle& app) {
  auto pool = app.registry->pool.get();
  if (!pool) return 0;
  const std::int64_t profile_id = db::User::current_id(*pool).value_or(std::nullopt).value_or(0);
  return db::count_pending_uploads(*pool, profile_id).value_or(0);
}

json::OrderedJson cmd_get_timer_state(const AppHandle& app) {
  json::OrderedJson out;
  auto timer = app.registry->timer.get();
  out["is_running"] = timer ? timer->is_running.load() : false;
  std::optional<std::string> project;
  bool on_break = false;
  if (timer) {
    // The break flag is read while the project cell is held, as the two are read together elsewhere.
    timer->current_project.with([&](std::optional<std::string>& p) {
      project = p;
      on_break = timer->on_break.load();
    });
  }
  out["project_id"] = project ? json::OrderedJson(*project) : json::OrderedJson(nullptr);
  out["on_break"] = on_break;
  return out;
}

}  // namespace kelvaro::app
