#pragma once
// The last effective tracking settings fetched per local user and organisation (`tracking_settings_cache`), stored
// as the compact JSON of TrackingSettings. Every save compares with the cached value and writes one audit line per
// changed tracking-relevant setting. Synchronous, thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/pool.hpp"
#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

struct TrackingSettingsCache {
  // The cached settings, or nothing when none are cached or the stored text cannot be read (a damaged cache
  // behaves like an empty one). A database error is returned.
  [[nodiscard]] static Result<std::optional<TrackingSettings>> get_for_user(const Pool& pool, std::int64_t user_id,
                                                                            std::string_view org_id);

  // Stores `settings` for the pair with the clock's time as fetched_at. Before storing, writes
  // "SETTINGS_CHANGED {key} {old} -> {new} while_tracking={1|0}" (target "audit") for each of idle_timeout_seconds,
  // idle_detection_enabled, keep_idle_mode, screenshots_enabled, amount_of_screenshots_per_interval,
  // app_tracking_enabled, full_url_tracking_enabled and location_tracking_enabled that differs from the cached value.
  // `tracking` is the timer's TrackingFlag as set-up registered it; none (not registered yet) reads as not
  // tracking.
  [[nodiscard]] static Result<void> save_for_user(const Pool& pool, std::int64_t user_id, std::string_view org_id,
                                                  const TrackingSettings& settings,
                                                  const std::optional<SharedFlag>& tracking,
                                                  const Clock& clock = *SystemClock::shared());
};

}  // namespace kelvaro::db
