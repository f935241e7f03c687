#pragma once
// The pages' reads of the timer: today's tracked seconds and the session state. Blocking (the database): run them on
// the blocking pool. Never fail.
#include <cstdint>

#include "app/app_handle.hpp"
#include "platform/base/json.hpp"

namespace kelvaro::app {

// Today's tracked seconds of the signed-in profile (profile 0 when nobody is signed in or the user cannot be read).
std::uint64_t cmd_get_today_secs(const AppHandle& app);

// What of the signed-in profile still waits for the server (finished slots, notes, screenshots, idle periods): the
// count the close dialog and the sign-out confirmation show; 0 without a pool or when it cannot be read.
std::int64_t cmd_get_unsynced_count(const AppHandle& app);

// {"is_running", "project_id", "on_break"}; not running, no project, no break before the timer exists.
json::OrderedJson cmd_get_timer_state(const AppHandle& app);

}  // namespace kelvaro::app
