#include "app/refreshers.hpp"

#include "app/user_refresh.hpp"
#include "platform/base/audit.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/guard.hpp"
#include "settings/in_force.hpp"
#include "settings/organisation.hpp"

namespace kelvaro::app {

namespace {

constexpr std::string_view kRefreshersLog = "kelvaro_lib::app::refreshers";

// The registered pool and the signed-in user, or nothing (no pool yet, nobody signed in, or the read failed).
std::optional<std::pair<db::Pool, db::User>> pool_and_user(const AppHandle& app) {
  auto pool = app.registry ? app.registry->pool.get() : std::nullopt;
  if (!pool) return std::nullopt;
  auto user = db::User::get_current(*pool);
  if (!user || !*user) return std::nullopt;
  return std::make_pair(std::move(*pool), std::move(**user));
}

void emit_all(const AppHandle& app, std::string_view event) {
  if (app.events) (void)app.events->emit_all(event, nullptr);
}

}  // namespace

std::vector<db::Project> projects_from_remote(const std::vector<api::auth::RemoteProject>& remote, std::int64_t user_id,
                                              const std::string& org_id, const std::string& org_name, UtcTime now) {
  std::vector<db::Project> out;
  const std::string created = timefmt::rfc3339_full(now);
  for (const auto& p : remote) {
    if (p.status != "ACTIVE") continue;
    db::Project row;
    row.user_id = user_id;
    row.remote_id = p.id;
    row.name = p.name;
    row.is_active = 1;
    row.created_at = created;
    row.org_id = org_id;
    row.org_name = org_name;
    out.push_back(std::move(row));
  }
  return out;
}

void profile_settings_pass(const AppHandle& app, const api::ApiRoot& root, const ActiveSettingsOrgId& active_org,
                           const SharedTrackingSettings& in_force) {
  auto found = pool_and_user(app);
  if (!found) return;
  const auto& [pool, user] = *found;

  if (auto refreshed = refresh_current_user(app, pool, root); !refreshed) {
    log::warn(kRefreshersLog, "[user] periodic profile refresh failed: {}", log::escape(refreshed.error().message));
  }

  const auto org = settings::choose_org(active_org.org_id.get(), user.org_id);
  if (!org) return;
  log::info(kRefreshersLog, "[settings] refreshing tracking settings for org {}", *org);

  // The user read at the start of the pass is used throughout: a token rotated above serves from the next pass on.
  const settings::Source source{pool, settings::effective_settings_fetch(root), app.registry->tracking(), app.clock};
  (void)settings::bring_into_force(source, {in_force, std::nullopt}, user, *org, kRefreshersLog,
                                   settings::Occasion::Periodic, [](const Error& e) -> std::optional<TrackingSettings> {
                                     log::warn(kRefreshersLog,
                                               "[settings] periodic refresh failed: {} \u2014 keeping last-known "
                                               "settings",
                                               log::escape(e.message));
                                     return std::nullopt;
                                   });
}

void reload_projects(const AppHandle& app, const api::ApiRoot& root, const db::Pool& pool, const db::User& user,
                     ReloadForm form) {
  const bool logged = form == ReloadForm::Logged;
  auto orgs = api::auth::fetch_organizations(root, user.access_token);
  if (!orgs) {
    if (logged)
      log::warn(kRefreshersLog, "[projects] refresh: failed to fetch orgs: {}", log::escape(orgs.error().message));
    return;
  }
  if (orgs->empty() && logged) {
    log::warn(kRefreshersLog, "[projects] refresh: no orgs found");
    return;
  }
  std::size_t count = 0;
  for (const auto& org : *orgs) {
    auto remote = api::auth::fetch_member_projects(root, user.access_token, org.id);
    if (!remote) {
      if (logged) {
        log::warn(kRefreshersLog, "[projects] refresh member projects fetch failed for org {}: {}", log::escape(org.id),
                  log::escape(remote.error().message));
      }
      continue;
    }
    const auto rows = projects_from_remote(*remote, user.id, org.id, org.name, app.clock->utc_now());
    count += rows.size();
    // Deactivation and save in one transaction: a failed save keeps the organisation's earlier rows active, so
    // the project picker never goes empty.
    if (auto saved = db::Project::replace_for_org(pool, user.id, org.id, rows); !saved && logged) {
      log::warn(kRefreshersLog, "[projects] refresh save failed for org {}: {}", log::escape(org.id),
                log::escape(saved.error().message));
    }
  }
  if (logged) log::info(kRefreshersLog, "[projects] refreshed {} project(s) across {} org(s)", count, orgs->size());
  emit_all(app, "projects-updated");
}

void projects_startup_pass(const AppHandle& app, const api::ApiRoot& root) {
  auto found = pool_and_user(app);
  if (!found) return;
  // Named references, not a structured binding: the lambda below captures the user.
  const auto& pool = found->first;
  const auto& user = found->second;
  auto missing = pool.with_connection([&](db::Connection& c) {
    return c.query_i64("SELECT COUNT(*) FROM projects WHERE user_id = ? AND is_active = 1 AND org_name IS NULL",
                       user.id);
  });
  if (!missing || !*missing || **missing == 0) return;
  log::info(kRefreshersLog, "[projects] startup: projects missing org_name \u2014 refreshing");
  reload_projects(app, root, pool, user, ReloadForm::Quiet);
}

void projects_periodic_pass(const AppHandle& app, const api::ApiRoot& root) {
  auto found = pool_and_user(app);
  if (!found) return;
  reload_projects(app, root, found->first, found->second, ReloadForm::Logged);
}

void org_backfill_pass(const AppHandle& app, const api::ApiRoot& root) {
  auto found = pool_and_user(app);
  if (!found) return;
  const auto& [pool, user] = *found;
  if (settings::valid_org_id(user.org_id) && user.org_name) return;

  auto orgs = api::auth::fetch_organizations(root, user.access_token);
  if (!orgs || orgs->empty()) return;
  const auto& first = orgs->front();
  if (!uuid::is_any_text_form(first.id)) {
    log::warn(kRefreshersLog, "[org] backfill skipped invalid org_id='{}'", log::escape(first.id));
    return;
  }
  std::optional<std::string> member_id = user.member_id;
  if (auto me = api::auth::fetch_member_me(root, user.access_token, first.id); me) {
    member_id = me->id;
  } else {
    log::warn(kRefreshersLog, "[org] member_id backfill failed: {}", log::escape(me.error().message));
  }
  db::User updated = user;
  updated.org_id = first.id;
  updated.org_name = first.name;
  updated.member_id = member_id;
  if (!db::User::update_profile(pool, updated)) return;
  log::info(kRefreshersLog, "[org] backfilled org_name=\"{}\" for existing user", log::escape(first.name));
  emit_all(app, "user-updated");
}

rt::Task<void> profile_settings_refresher(AppHandle app, api::ApiRoot root, std::string path_text,
                                          ActiveSettingsOrgId active_org, SharedTrackingSettings settings,
                                          std::shared_ptr<Sleeper> sleeper) {
  std::function<rt::Task<void>(std::uint64_t)> pass = [&](std::uint64_t n) -> rt::Task<void> {
    // The first tick of the schedule is taken at once and carries no work.
    if (n == 0) co_return;
    auto op = rt::run_blocking([&] { profile_settings_pass(app, root, active_org, settings); });
    co_await std::move(op);
  };
  auto loop = run_periodic("profile settings refresher", std::move(sleeper), phase_of(path_text, kProfileRefreshPeriod),
                           kProfileRefreshPeriod, std::move(pass));
  co_await std::move(loop);
}

rt::Task<void> projects_refresher(AppHandle app, api::ApiRoot root, std::string phase_text,
                                  std::shared_ptr<Sleeper> sleeper) {
  rt::StepGuard startup_guard("projects refresher");
  auto startup = startup_guard.run(rt::run_blocking([&] { projects_startup_pass(app, root); }));
  co_await std::move(startup);
  std::function<rt::Task<void>(std::uint64_t)> pass = [&](std::uint64_t n) -> rt::Task<void> {
    if (n == 0) co_return;
    auto op = rt::run_blocking([&] { projects_periodic_pass(app, root); });
    co_await std::move(op);
  };
  auto loop = run_periodic("projects refresher", std::move(sleeper), phase_of(phase_text, kProjectsRefreshPeriod),
                           kProjectsRefreshPeriod, std::move(pass));
  co_await std::move(loop);
}

rt::Task<void> org_backfill(AppHandle app, api::ApiRoot root, std::shared_ptr<Sleeper> sleeper) {
  auto wait = sleeper->sleep_until(sleeper->now() + kOrgBackfillDelay);
  co_await std::move(wait);
  auto op = rt::run_blocking([&] { org_backfill_pass(app, root); });
  co_await std::move(op);
}

void save_waiting_credentials(const AppHandle& app, bool at_exit) {
  auto pool = app.registry ? app.registry->pool.get() : std::nullopt;
  if (!pool) return;
  auto saved = db::User::save_unsaved_auth_states(*pool);
  if (!saved) {
    // Said once when the rotation failed; again only when the program ends with the pair unwritten.
    if (at_exit) {
      log::error(kRefreshersLog, "[auth] the rotated token pair could not be written before exit: {}",
                 log::escape(saved.error().message));
    }
    return;
  }
  if (*saved > 0) log::info(kRefreshersLog, "[auth] the rotated token pair is written now");
}

rt::Task<void> credential_save_retry(AppHandle app, std::shared_ptr<Sleeper> sleeper) {
  std::function<rt::Task<void>(std::uint64_t)> pass = [&](std::uint64_t n) -> rt::Task<void> {
    if (n == 0) co_return;
    auto op = rt::run_blocking([&] { save_waiting_credentials(app, false); });
    co_await std::move(op);
  };
  auto loop = run_periodic("credential save retry", std::move(sleeper), std::chrono::seconds(0),
                           kCredentialSaveRetryPeriod, std::move(pass));
  co_await std::move(loop);
}

rt::Task<void> permission_audit(AppHandle app, std::shared_ptr<Sleeper> sleeper) {
  (void)app;
  auto wait = sleeper->sleep_until(sleeper->now() + kPermissionAuditDelay);
  co_await std::move(wait);
  // On this platform the input permission is never withheld.
  audit::permission_status("ACCESSIBILITY", audit::PermissionState::Granted);
}

}  // namespace kelvaro::app
