#include "db/models/tracking_settings_cache.hpp"

#include <mutex>

#include <fmt/format.h>

#include "platform/base/audit.hpp"
#include "platform/base/time.hpp"

namespace kelvaro::db {

namespace {

std::string shown(std::uint64_t v) {
  return std::to_string(v);
}
std::string shown(bool v) {
  return v ? "true" : "false";
}
std::string shown(IdleKeepMode v) {
  return std::string(display_text(v));
}

}  // namespace

Result<std::optional<TrackingSettings>> TrackingSettingsCache::get_for_user(const Pool& pool, std::int64_t user_id,
                                                                            std::string_view org_id) {
  auto text = pool.with_connection([&](Connection& c) {
    return c.query_first(
        "SELECT settings_json FROM tracking_settings_cache WHERE user_id = ? AND org_id = ?",
        [](const Row& r) -> Result<std::string> {
          auto v = r.text("settings_json");
          if (r.error()) return fail(*r.error());
          return v;
        },
        user_id, org_id);
  });
  if (!text) return fail(text.error());
  if (!*text) return std::optional<TrackingSettings>{};
  auto settings = parse_tracking_settings(**text);
  if (!settings) return std::optional<TrackingSettings>{};
  return std::optional<TrackingSettings>(std::move(*settings));
}

Result<void> TrackingSettingsCache::save_for_user(const Pool& pool, std::int64_t user_id, std::string_view org_id,
                                                  const TrackingSettings& settings,
                                                  const std::optional<SharedFlag>& tracking, const Clock& clock) {
  auto previous = get_for_user(pool, user_id, org_id);
  if (previous && *previous) {
    const TrackingSettings& old = **previous;
    const bool while_tracking = tracking && tracking->load();
    auto compare = [&](std::string_view key, const auto& before, const auto& after) {
      if (before == after) return;
      audit::settings_changed(key, shown(before), shown(after), while_tracking);
    };
    compare("idle_timeout_seconds", old.idle_timeout_seconds, settings.idle_timeout_seconds);
    compare("idle_detection_enabled", old.idle_detection_enabled, settings.idle_detection_enabled);
    compare("keep_idle_mode", old.keep_idle_mode, settings.keep_idle_mode);
    compare("screenshots_enabled", old.screenshots_enabled, settings.screenshots_enabled);
    compare("amount_of_screenshots_per_interval", old.amount_of_screenshots_per_interval,
            settings.amount_of_screenshots_per_interval);
    compare("app_tracking_enabled", old.app_tracking_enabled, settings.app_tracking_enabled);
    compare("full_url_tracking_enabled", old.full_url_tracking_enabled, settings.full_url_tracking_enabled);
    compare("location_tracking_enabled", old.location_tracking_enabled, settings.location_tracking_enabled);
  }

  std::string text;
  try {
    text = to_json_text(settings);
  } catch (const std::exception& e) {
    return fail(fmt::format("serialize settings cache: {}", e.what()));
  }
  auto stored = pool.with_connection([&](Connection& c) {
    return c.execute(
        "INSERT INTO tracking_settings_cache (user_id, org_id, settings_json, fetched_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (user_id, org_id) DO UPDATE SET settings_json = excluded.settings_json, "
        "fetched_at = excluded.fetched_at",
        user_id, org_id, text, timefmt::rfc3339_full(clock.utc_now()));
  });
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace kelvaro::db
