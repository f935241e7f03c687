#pragma once
// Housekeeping of the sync engine: the per-cycle maintenance of the signed-in profile, and the hourly cleanup of
// every profile (stale stubs, given-up and old slots, the write-ahead log, orphaned screenshot files).
#include <cstdint>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "sync/engine.hpp"

namespace kelvaro::sync {

inline constexpr std::chrono::seconds kCleanupPeriod{3600};

// At the end of a cycle: retires usage rows that will never be sent and stale empty stubs; when the cycle got
// `accepted_count` > 0 slots accepted, emits "sync-completed" and gives stuck records fresh attempts. Blocking.
void post_sync_maintenance(const Engine& engine, std::uint32_t accepted_count, std::int64_t profile_id);

// The database part of one hourly run (stubs, given-up slots with their report, old slots, checkpoint). Blocking.
void cleanup_old_data(const Engine& engine);
// Sweeps every profile's "screens" folder and the older "screenshots" folder of the data directory.
rt::Task<void> sweep_unreferenced_screenshots(const Engine& engine);

// The hourly cleanup: runs at once, then on a 3600 s grid (late runs are not repeated). Never ends.
rt::Task<void> sync_cleanup_task(std::shared_ptr<const Engine> engine);

}  // namespace kelvaro::sync
