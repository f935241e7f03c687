#include "commands/settings.hpp"

#include "api/auth.hpp"
#include "api/settings.hpp"
#include "commands/account.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::commands {

namespace {

constexpr std::string_view kLog = "kelvaro_lib::commands::settings";

// Resolution of the organisation: the command's own candidate, the user's primary organisation, the repair.
std::optional<std::string> resolve_org(const db::Pool& pool, const api::ApiRoot& root, const db::User& user,
                                       const std::optional<std::string>& candidate, std::string_view label) {
  if (auto id = valid_org_id(candidate, label)) return id;
  if (auto id = valid_org_id(user.org_id, "user.org_id")) return id;
  return repair_primary_org_id(pool, root, user);
}

// Settings first, then the organisation: a reader that sees the new organisation also sees its settings.
void put_in_force(const app::AppHandle& app, const TrackingSettings& settings, const std::string& org_id) {
  if (auto shared = app.registry->tracking_settings.get()) shared->set(settings);
  if (auto active = app.registry->active_settings_org.get()) active->org_id.set(org_id);
}

std::optional<std::string> active_org(const app::AppHandle& app) {
  auto active = app.registry->active_settings_org.get();
  return active ? active->org_id.get() : std::nullopt;
}

}  // namespace

std::optional<std::string> valid_org_id(const std::optional<std::string>& value, std::string_view label) {
  if (!value) return std::nullopt;
  if (uuid::is_valid(*value)) return value;
  log::warn(kLog, "[settings] ignoring invalid {}='{}' while resolving organization settings", label,
            log::escape(*value));
  return std::nullopt;
}

std::optional<std::string> repair_primary_org_id(const db::Pool& pool, const api::ApiRoot& root, const db::User& user) {
  auto orgs = api::auth::fetch_organizations(root, user.access_token);
  if (!orgs) {
    log::warn(kLog, "[settings] cannot repair org_id: {}", log::escape(orgs.error().message));
    return std::nullopt;
  }
  if (orgs->empty()) {
    log::warn(kLog, "[settings] cannot repair org_id: server returned no organizations");
    return std::nullopt;
  }
  const auto& first = orgs->front();
  if (!uuid::is_valid(first.id)) {
    log::warn(kLog, "[settings] cannot repair org_id: server returned invalid organization id '{}'",
              log::escape(first.id));
    return std::nullopt;
  }
  db::User repaired = user;
  repaired.org_id = first.id;
  repaired.org_name = first.name;
  if (auto me = api::auth::fetch_member_me(root, user.access_token, first.id)) {
    repaired.member_id = me->id;
  } else {
    log::warn(kLog, "[settings] repaired org_id but member_id refresh failed: {}", log::escape(me.error().message));
  }
  if (auto stored = db::User::update_profile(pool, repaired)) {
    log::info(kLog, "[settings] repaired primary org_id for user {}: {}", log::escape(user.remote_id), first.id);
  } else {
    log::warn(kLog, "[settings] failed to persist repaired org_id: {}", log::escape(stored.error().message));
  }
  return first.id;
}

Result<TrackingSettings> fetch_and_cache_tracking_settings(const app::AppHandle& app, const db::Pool& pool,
                                                           const api::ApiRoot& root, const db::User& user,
                                                           std::string_view org_id) {
  auto fetched = api::auth::get_effective_settings(root, user.access_token, org_id);
  if (!fetched) return fail(fetched.error());
  (void)db::TrackingSettingsCache::save_for_user(pool, user.id, org_id, *fetched, app.registry->is_tracking.get(),
                                                 *app.clock);
  return fetched;
}

Result<void> cmd_refresh_settings(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root) {
  KELVARO_TRY(user, require_current_user(pool));
  const auto org = resolve_org(pool, root, user, active_org(app), "active_settings_org_id");
  if (!org) return {};
  KELVARO_TRY(s, fetch_and_cache_tracking_settings(app, pool, root, user, *org));
  log::info(kLog,
            "[settings] refreshed for org {} \u2014 screenshot: fixed 10min, amount: {}, legacy_interval: {}min, "
            "idle: {}s, app_tracking: {}, screenshots: {}, idle_detection: {}",
            *org, s.amount_of_screenshots_per_interval, s.screenshot_interval_minutes, s.idle_timeout_seconds,
            s.app_tracking_enabled, s.screenshots_enabled, s.idle_detection_enabled);
  put_in_force(app, s, *org);
  return {};
}

Result<void> cmd_apply_project_settings(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root,
                                        const std::optional<std::string>& org_id) {
  KELVARO_TRY(user, require_current_user(pool));
  const auto org = resolve_org(pool, root, user, org_id, "cmd_apply_project_settings.org_id");
  if (!org) return {};
  if (active_org(app) == org) return {};

  TrackingSettings s;
  if (auto fetched = fetch_and_cache_tracking_settings(app, pool, root, user, *org)) {
    s = *fetched;
  } else {
    log::warn(kLog, "[settings] apply failed for org {}: {} \u2014 trying org cache", *org,
              log::escape(fetched.error().message));
    auto cached = db::TrackingSettingsCache::get_for_user(pool, user.id, *org);
    if (!cached || !*cached) {
      log::warn(kLog, "[settings] no cache for org {} \u2014 org switch deferred, retaining current settings", *org);
      return {};
    }
    s = **cached;
  }
  log::info(kLog,
            "[settings] applied for org {} \u2014 screenshot: fixed 10min, amount: {}, legacy_interval: {}min, "
            "idle: {}s, app_tracking: {}, screenshots: {}, idle_detection: {}",
            *org, s.amount_of_screenshots_per_interval, s.screenshot_interval_minutes, s.idle_timeout_seconds,
            s.app_tracking_enabled, s.screenshots_enabled, s.idle_detection_enabled);
  put_in_force(app, s, *org);
  return {};
}

json::OrderedJson cmd_get_data_collection_status(const app::AppHandle& app) {
  json::OrderedJson out = json::OrderedJson::object();
  auto shared = app.registry ? app.registry->tracking_settings.get() : std::nullopt;
  if (!shared) {
    out["screenshots"] = true;
    out["activity"] = true;
    out["apps"] = true;
    out["urls"] = true;
    out["full_url"] = false;
    out["network_info"] = false;
    return out;
  }
  const TrackingSettings s = shared->get();
  out["screenshots"] = s.screenshots_enabled;
  out["activity"] = true;
  out["apps"] = s.app_tracking_enabled;
  out["urls"] = s.app_tracking_enabled;
  out["full_url"] = s.full_url_tracking_enabled;
  out["network_info"] = s.location_tracking_enabled;
  return out;
}

}  // namespace kelvaro::commands
