#include "api/models/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelvaro::api::models::settings {

Result<RemoteTrackingToggles> RemoteTrackingToggles::from_json(const wire::Json& v) {
  if (auto ok = wire::expect_object(v, "struct RemoteTrackingToggles"); !ok) return tl::unexpected(ok.error());
  KELVARO_TRY(screenshots, wire::bool_or(v, "screenshots", true));
  KELVARO_TRY(idle, wire::bool_or(v, "idleDetection", true));
  KELVARO_TRY(apps, wire::bool_or(v, "appTracking", true));
  return RemoteTrackingToggles{screenshots, idle, apps};
}

Result<RemoteEffectiveTrackingSettings> RemoteEffectiveTrackingSettings::from_json(const wire::Json& v) {
  if (auto ok = wire::expect_object(v, "struct RemoteEffectiveTrackingSettings"); !ok) {
    return tl::unexpected(ok.error());
  }
  RemoteEffectiveTrackingSettings r;
  KELVARO_TRY(interval, wire::u64_or(v, "screenshotIntervalMinutes", 10));
  KELVARO_TRY(amount, wire::optional_u64(v, "amountOfScreenshotsPerInterval"));
  KELVARO_TRY(idle_timeout, wire::u64_or(v, "idleTimeoutSeconds", 300));
  KELVARO_TRY(apps, wire::optional_bool(v, "appTrackingEnabled"));
  KELVARO_TRY(shots, wire::optional_bool(v, "screenshotsEnabled"));
  KELVARO_TRY(full_url, wire::optional_bool(v, "fullUrlTrackingEnabled"));
  KELVARO_TRY(notes, wire::bool_or(v, "requireNotes", false));
  KELVARO_TRY(location, wire::bool_or(v, "locationTrackingEnabled", false));
  if (auto ok = check_setting_at_most("screenshotIntervalMinutes", interval, kMaxScreenshotIntervalMinutes); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = check_setting_at_most("amountOfScreenshotsPerInterval", amount.value_or(0), kMaxScreenshotsPerInterval);
      !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = check_setting_at_most("idleTimeoutSeconds", idle_timeout, kMaxIdleTimeoutSeconds); !ok) {
    return tl::unexpected(ok.error());
  }
  r.screenshot_interval_minutes = interval;
  r.amount_of_screenshots_per_interval = amount;
  r.idle_timeout_seconds = idle_timeout;
  r.app_tracking_enabled = apps;
  r.screenshots_enabled = shots;
  r.full_url_tracking_enabled = full_url;
  r.require_notes = notes;
  r.location_tracking_enabled = location;
  if (const wire::Json* keep = wire::find(v, "keepIdleTime")) {
    KELVARO_TRY(text, wire::as_string(*keep, "keepIdleTime"));
    auto mode = idle_keep_mode_from_wire(text);
    if (!mode) return fail(fmt::format("{} for `keepIdleTime`", mode.error().message));
    r.keep_idle_time = *mode;
  }
  if (const wire::Json* tracking = wire::find(v, "tracking"); tracking != nullptr && !tracking->is_null()) {
    auto toggles = RemoteTrackingToggles::from_json(*tracking);
    if (!toggles) return fail(fmt::format("{} in `tracking`", toggles.error().message));
    r.tracking = *toggles;
  }
  if (const wire::Json* policy = wire::find(v, "policy")) {
    auto p = policy_from_json(*policy);
    if (!p) return fail(fmt::format("{} in `policy`", p.error().message));
    r.policy = std::move(*p);
  }
  return r;
}

TrackingSettings RemoteEffectiveTrackingSettings::to_tracking_settings() const {
  TrackingSettings s;
  s.screenshot_interval_minutes = std::max<std::uint64_t>(screenshot_interval_minutes, 1);
  s.amount_of_screenshots_per_interval = amount_of_screenshots_per_interval.value_or(3);
  s.idle_timeout_seconds = std::max<std::uint64_t>(idle_timeout_seconds, 60);
  s.app_tracking_enabled = app_tracking_enabled.value_or(tracking ? tracking->app_tracking : true);
  s.screenshots_enabled = screenshots_enabled.value_or(tracking ? tracking->screenshots : true);
  s.idle_detection_enabled = tracking ? tracking->idle_detection : true;
  s.keep_idle_mode = keep_idle_time;
  s.full_url_tracking_enabled = full_url_tracking_enabled.value_or(false);
  s.require_notes = require_notes;
  s.location_tracking_enabled = location_tracking_enabled;
  s.break_duration_secs = 3600;
  s.policy = policy;
  return s;
}

}  // namespace kelvaro::api::models::settings
