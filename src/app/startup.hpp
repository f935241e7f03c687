#pragma once
// Start-up recovery of slots a previous run left open (crash, power loss, forced quit). Runs once in set-up, before
// the timer, the capture actors and the sync engine start, so it has the table to itself.
#include <cstdint>

#include "db/pool.hpp"
#include "platform/base/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::app {

// Closes every open row of the signed-in profile (or profile 0): breaks end now, work stubs keep their last progress
// save; then removes stale empty work rows (db::TimeSlot::delete_stale_zero_duration_stubs). Wakes the sync loop when a
// break was closed. Never fails; logs for itself.
void recover_interrupted_slots(const db::Pool& pool, rt::Notify& sync_wake, const Clock& clock);

}  // namespace kelvaro::app
