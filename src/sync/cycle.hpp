#pragma once
// One sync cycle: a pass over everything the signed-in profile has not yet delivered. It establishes the device id
// and the user, repairs stuck rows, probes the server, keeps the token and the network snapshot fresh, then uploads
// idle periods of slots the server holds, notes, one batch of finished slots (with their screenshots and idle
// periods), and screenshots of slots accepted earlier, and ends with the per-cycle maintenance. Blocking: the loop
// runs it on the blocking pool, one cycle at a time.
#include <cstdint>
#include <string_view>

#include "sync/engine.hpp"

namespace kelvaro::sync {

// True when the cycle failed (the loop backs off). `online` is the loop's last known state; the cycle emits
// "connectivity-changed" when its probe differs and stores the new state.
bool sync_pending(const Engine& engine, bool& online, std::uint32_t consecutive_failures);

// The steps of a cycle that stand on their own.
// Policy-held slots are released at most once per local day and run.
bool held_release_is_due(const Engine& engine, std::int64_t profile_id, UtcTime now);
void record_held_release(const Engine& engine, std::int64_t profile_id, UtcTime now);
// With location tracking on, true at most once per 600 s (and stores now), and whenever the clock reads earlier than
// the last refresh (it was set back); with it off, always true.
bool should_refresh_network(const Engine& engine, bool location_tracking_enabled);
// Waiting slots at the attempt ceiling whose usage carries a window title over 1000 or a URL over 2000 UTF-16 code
// units get fresh attempts (batch building cuts such texts, so the next attempt can pass).
void reset_app_usage_limit_stuck_attempts(const Engine& engine, std::int64_t profile_id);
void release_held_slots(const Engine& engine, std::int64_t profile_id);
void sync_pending_notes(Cycle& cycle);
// Unsent screenshots taken strictly inside an idle period of their slot are set aside (3) and their files removed.
void discard_idle_window_screenshots(const Engine& engine);
// Screenshots of slots accepted earlier, at most 50 a cycle; false when it stopped after three transient failures
// in a row (the cycle then counts as failed).
bool retry_orphan_screenshots(Cycle& cycle);

}  // namespace kelvaro::sync
