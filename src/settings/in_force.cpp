#include "settings/in_force.hpp"

#include "api/settings.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::settings {

Fetch effective_settings_fetch(api::ApiRoot root) {
  return [root = std::move(root)](const std::string& token, const std::string& org, const std::optional<std::string>&) {
    return api::settings::get_effective_settings(root, token, org);
  };
}

namespace {

// The part of the line the settings' own occasions share.
std::string settings_fields(const TrackingSettings& s) {
  return fmt::format("legacy_interval: {}min, idle: {}s, app_tracking: {}, screenshots: {}, idle_detection: {}",
                     s.screenshot_interval_minutes, s.idle_timeout_seconds, s.app_tracking_enabled,
                     s.screenshots_enabled, s.idle_detection_enabled);
}

}  // namespace

void log_in_force(std::string_view target, Occasion occasion, std::string_view org_id, const TrackingSettings& s) {
  const auto amount = s.amount_of_screenshots_per_interval;
  switch (occasion) {
    case Occasion::Periodic:
      log::info(target, "[settings] screenshot interval: fixed 10min, amount: {}, {}", amount, settings_fields(s));
      return;
    case Occasion::SignIn:
      log::info(target, "[settings] screenshot interval: fixed 10min, screenshots_per_interval: {}, {}", amount,
                settings_fields(s));
      return;
    case Occasion::Refreshed:
      log::info(target, "[settings] refreshed for org {} \u2014 screenshot: fixed 10min, amount: {}, {}", org_id,
                amount, settings_fields(s));
      return;
    case Occasion::Applied:
      log::info(target, "[settings] applied for org {} \u2014 screenshot: fixed 10min, amount: {}, {}", org_id, amount,
                settings_fields(s));
      return;
    case Occasion::Pushed:
      log::info(target,
                "[realtime] applied \u2014 idle={}s, screenshot=fixed 10min, amount={}, legacy_interval={}min, "
                "app_tracking={}, screenshots={}, idle_detection={}",
                s.idle_timeout_seconds, amount, s.screenshot_interval_minutes, s.app_tracking_enabled,
                s.screenshots_enabled, s.idle_detection_enabled);
      return;
  }
}

std::optional<TrackingSettings> cached(const db::Pool& pool, std::int64_t user_id, std::string_view org_id) {
  auto found = db::TrackingSettingsCache::get_for_user(pool, user_id, org_id);
  if (!found || !*found) return std::nullopt;
  return **found;
}

Result<TrackingSettings> fetch_and_cache(const Source& source, const db::User& user, const std::string& org_id) {
  auto fetched = source.fetch(user.access_token, org_id, user.member_id);
  if (!fetched) return fetched;
  (void)db::TrackingSettingsCache::save_for_user(source.pool, user.id, org_id, *fetched, source.tracking,
                                                 *source.clock);
  return fetched;
}

Result<TrackingSettings> bring_into_force(const Source& source, const InForce& cells, const db::User& user,
                                          const std::string& org_id, std::string_view log_target, Occasion occasion,
                                          const Fallback& fallback) {
  auto fetched = fetch_and_cache(source, user, org_id);
  if (!fetched) {
    std::optional<TrackingSettings> instead = fallback ? fallback(fetched.error()) : std::nullopt;
    if (!instead) return fetched;
    fetched = std::move(*instead);
  }
  log_in_force(log_target, occasion, org_id, *fetched);
  if (cells.settings) cells.settings->set(*fetched);
  if (cells.org_id) cells.org_id->set(org_id);
  return fetched;
}

}  // namespace kelvaro::settings
