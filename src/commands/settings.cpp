#include "commands/settings.hpp"

#include "commands/account.hpp"
#include "platform/base/log.hpp"
#include "settings/organisation.hpp"

namespace kelvaro::commands {

namespace {

constexpr std::string_view kSettingsLog = "kelvaro_lib::commands::settings";

std::optional<std::string> active_org(const app::AppHandle& app) {
  auto active = app.registry->active_settings_org.get();
  return active ? active->org_id.get() : std::nullopt;
}

}  // namespace

settings::Source settings_source(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root) {
  return {pool, settings::effective_settings_fetch(root), app.registry->tracking(), app.clock};
}

settings::InForce settings_in_force(const app::AppHandle& app) {
  auto active = app.registry->active_settings_org.get();
  return {app.registry->tracking_settings.get(), active ? std::optional(active->org_id) : std::nullopt};
}

Answer cmd_refresh_settings(const Context& ctx, const NoArgs&) {
  KELVARO_TRY(reach, store_and_server(ctx));
  const app::AppHandle& app = ctx.app;
  const db::Pool& pool = reach.pool;
  const api::ApiRoot& root = reach.root;
  KELVARO_TRY(user, require_current_user(pool));
  const auto org = settings::resolve_org(pool, root, user, active_org(app), "active_settings_org_id");
  if (!org) return json::OrderedJson(nullptr);
  // No fallback: a failed fetch is the answer.
  auto in_force = settings::bring_into_force(settings_source(app, pool, root), settings_in_force(app), user, *org,
                                             kSettingsLog, settings::Occasion::Refreshed);
  if (!in_force) return fail(in_force.error());
  return json::OrderedJson(nullptr);
}

Answer cmd_apply_project_settings(const Context& ctx, const std::optional<std::string>& org_id) {
  KELVARO_TRY(reach, store_and_server(ctx));
  const app::AppHandle& app = ctx.app;
  const db::Pool& pool = reach.pool;
  const api::ApiRoot& root = reach.root;
  KELVARO_TRY(user, require_current_user(pool));
  const auto org = settings::resolve_org(pool, root, user, org_id, "cmd_apply_project_settings.org_id");
  if (!org) return json::OrderedJson(nullptr);
  if (active_org(app) == org) return json::OrderedJson(nullptr);
  (void)settings::bring_into_force(
      settings_source(app, pool, root), settings_in_force(app), user, *org, kSettingsLog, settings::Occasion::Applied,
      [&](const Error& e) -> std::optional<TrackingSettings> {
        log::warn(kSettingsLog, "[settings] apply failed for org {}: {} \u2014 trying org cache", *org,
                  log::escape(e.message));
        auto cached = settings::cached(pool, user.id, *org);
        if (!cached) {
          log::warn(kSettingsLog,
                    "[settings] no cache for org {} \u2014 org switch deferred, retaining current settings", *org);
        }
        return cached;
      });
  return json::OrderedJson(nullptr);
}

Answer cmd_get_data_collection_status(const Context& ctx, const NoArgs&) {
  const app::AppHandle& app = ctx.app;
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
