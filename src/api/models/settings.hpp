#pragma once
// The server's reply of the effective-settings call and its conversion into the program's TrackingSettings.
#include <cstdint>
#include <optional>

#include "api/wire.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::api::models::settings {

// The optional "tracking" object: a switch missing inside it counts as on; a null switch is an error.
struct RemoteTrackingToggles {
  bool screenshots = true;
  bool idle_detection = true;  // "idleDetection"
  bool app_tracking = true;    // "appTracking"

  [[nodiscard]] static Result<RemoteTrackingToggles> from_json(const wire::Json& value);
};

// GET /organizations/{orgId}/members/settings/me, camelCase keys. Keys with a default are errors when null;
// optional keys are absent when missing or null.
struct RemoteEffectiveTrackingSettings {
  std::uint64_t screenshot_interval_minutes = 10;
  std::optional<std::uint64_t> amount_of_screenshots_per_interval;
  std::uint64_t idle_timeout_seconds = 300;
  std::optional<bool> app_tracking_enabled;
  std::optional<bool> screenshots_enabled;
  IdleKeepMode keep_idle_time = IdleKeepMode::Prompt;
  std::optional<bool> full_url_tracking_enabled;
  bool require_notes = false;
  bool location_tracking_enabled = false;
  std::optional<RemoteTrackingToggles> tracking;
  TrackingPolicy policy;

  [[nodiscard]] static Result<RemoteEffectiveTrackingSettings> from_json(const wire::Json& value);

  // The program's settings: interval raised to at least 1 minute, idle time-out to at least 60 s; a flat switch
  // wins over the "tracking" object, which wins over the built-in on; idle detection only from the object; the
  // break length is always 3600 s. Cannot fail.
  TrackingSettings to_tracking_settings() const;
};

}  // namespace kelvaro::api::models::settings
