#include "commands/account.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "api/auth.hpp"
#include "app/refreshers.hpp"
#include "app/settings_manifest.hpp"
#include "app/user_refresh.hpp"
#include "commands/settings.hpp"
#include "db/models/note.hpp"
#include "db/models/project.hpp"
#include "db/models/time_slot.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/utf8.hpp"

namespace kelvaro::commands {

namespace {

constexpr std::string_view kLoginLog = "kelvaro_lib::commands::login";
constexpr std::string_view kLogoutLog = "kelvaro_lib::commands::logout";
constexpr std::string_view kAccountSettingsLog = "kelvaro_lib::commands::settings";
constexpr std::string_view kAutostartLog = "kelvaro_lib::commands::autostart";

Result<void> set_autostart(const app::AppHandle& app, bool enabled) {
  if (app.autostart == nullptr) return fail("login autostart is not available");
  return enabled ? app.autostart->enable() : app.autostart->disable();
}

void store_projects(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root,
                    const std::string& access_token, std::int64_t user_id,
                    const std::vector<api::auth::RemoteOrganization>& orgs) {
  for (const auto& org : orgs) {
    auto remote = api::auth::fetch_member_projects(root, access_token, org.id);
    if (!remote) {
      log::warn(kLoginLog, "[login] failed to fetch member projects for org {}: {}", log::escape(org.id),
                log::escape(remote.error().message));
      continue;
    }
    const UtcTime now = app.clock->utc_now();
    auto rows = app::projects_from_remote(*remote, user_id, org.id, org.name, now);
    for (auto& row : rows) row.created_at = timefmt::rfc3339_shortest(now);
    // Deactivation and save in one transaction: a failed save leaves the earlier list active.
    if (auto saved = db::Project::replace_for_org(pool, user_id, org.id, rows); !saved) {
      log::warn(kLoginLog, "[login] failed to save projects for org {}: {}", log::escape(org.id),
                log::escape(saved.error().message));
    }
  }
}

// The settings of the new profile's primary organisation, put in force under that organisation.
void load_login_settings(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root,
                         const db::User& with_tokens, const std::string& org_id) {
  (void)settings::bring_into_force(
      settings_source(app, pool, root), settings_in_force(app), with_tokens, org_id, kAccountSettingsLog,
      settings::Occasion::SignIn, [&](const Error& e) -> std::optional<TrackingSettings> {
        log::warn(kAccountSettingsLog, "[settings] login fetch failed: {} \u2014 trying org cache",
                  log::escape(e.message));
        if (auto cached = settings::cached(pool, with_tokens.id, org_id)) {
          log::info(kAccountSettingsLog, "[settings] login: using cached settings for org {}", org_id);
          return cached;
        }
        log::warn(kAccountSettingsLog,
                  "[settings] login: no cache for org {} \u2014 keeping current runtime settings until connectivity "
                  "restored",
                  org_id);
        auto shared = app.registry->tracking_settings.get();
        return shared ? shared->get() : TrackingSettings{};
      });
}

// The profile's data the server has not accepted: time slots (their usage and idle periods go with them by
// cascade), screenshots with their files, and notes.
Result<void> delete_unsent(const db::Pool& pool, std::int64_t profile_id) {
  auto paths = pool.with_connection([&](db::Connection& c) {
    return c.query(
        "SELECT s.file_path FROM screenshots s JOIN time_slots t ON t.id = s.time_slot_id "
        "WHERE s.synced != ? AND t.profile_id = ? ORDER BY s.id",
        [](const db::Row& r) -> Result<std::string> { return r.text("file_path"); }, db::ScreenshotSync::Uploaded,
        profile_id);
  });
  const std::vector<std::string> files = paths ? std::move(*paths) : std::vector<std::string>{};

  auto slots = pool.with_connection([&](db::Connection& c) {
    return c.execute("DELETE FROM time_slots WHERE synced != ? AND profile_id = ?", db::SlotSync::Uploaded, profile_id);
  });
  if (!slots) return fail(slots.error());
  auto shots = pool.with_connection([&](db::Connection& c) {
    return c.execute(
        "DELETE FROM screenshots WHERE synced != ? AND time_slot_id IN (SELECT id FROM time_slots WHERE profile_id "
        "= ?)",
        db::ScreenshotSync::Uploaded, profile_id);
  });
  if (!shots) return fail(shots.error());
  KELVARO_TRY(notes, db::Note::delete_unsynced_for_profile(pool, profile_id));
  if (notes > 0) log::info(kLogoutLog, "[logout] deleted {} unsynced note(s)", notes);

  for (const auto& file : files) {
    std::error_code ec;
    if (std::filesystem::remove(file, ec)) {
      log::info(kLogoutLog, "[logout] deleted unsynced screenshot file: {}", log::escape(file));
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kLogoutLog, "[logout] failed to delete screenshot {}: {}", log::escape(file), ec.message());
    }
  }
  return {};
}

// Everything of sign-out after the timer's stop.
Result<void> sign_out(const app::AppHandle& app, const db::Pool& pool, bool keep_data) {
  if (auto off = set_autostart(app, false)) {
    (void)app::set_autostart_enabled(app.data_dir, false);
  } else {
    log::warn(kLogoutLog, "[logout] failed to disable autostart: {}", log::escape(off.error().message));
  }
  KELVARO_TRY(current, db::User::current_id(pool));
  if (!keep_data) {
    if (auto deleted = delete_unsent(pool, current.value_or(0)); !deleted) return deleted;
  }
  if (auto out = db::User::logout_current(pool); !out) return out;
  (void)app::sync_active_profile(app.data_dir, std::nullopt);
  return {};
}

}  // namespace

Result<SignOutLosses> sign_out_losses(const db::Pool& pool, std::int64_t profile_id) {
  using db::ScreenshotSync;
  using db::SlotSync;
  // A slot that goes takes its screenshots and idle periods with it (delete_unsent).
  return pool.with_connection([&](db::Connection& c) -> Result<SignOutLosses> {
    SignOutLosses out;
    KELVARO_TRY(open, c.query_i64("SELECT COUNT(*) FROM time_slots WHERE profile_id = ? AND synced = ?", profile_id,
                                  SlotSync::OpenStub));
    KELVARO_TRY(slots, c.query_i64("SELECT COUNT(*) FROM time_slots WHERE profile_id = ? AND synced NOT IN (?, ?)",
                                   profile_id, SlotSync::Uploaded, SlotSync::OpenStub));
    KELVARO_TRY(shots,
                c.query_i64("SELECT COUNT(*) FROM screenshots s JOIN time_slots t ON t.id = s.time_slot_id "
                            "WHERE t.profile_id = ? AND s.synced != ? AND (s.synced != ? OR t.synced != ?)",
                            profile_id, ScreenshotSync::Discarded, ScreenshotSync::Uploaded, SlotSync::Uploaded));
    KELVARO_TRY(idle, c.query_i64("SELECT COUNT(*) FROM idle_periods i JOIN time_slots t ON t.id = i.time_slot_id "
                                  "WHERE t.profile_id = ? AND t.synced != ?",
                                  profile_id, SlotSync::Uploaded));
    KELVARO_TRY(notes, c.query_i64("SELECT COUNT(*) FROM notes WHERE profile_id = ? AND synced = ?", profile_id,
                                   db::NoteSync::Pending));
    out.open_slots = open.value_or(0);
    out.slots = slots.value_or(0);
    out.screenshots = shots.value_or(0);
    out.idle_periods = idle.value_or(0);
    out.notes = notes.value_or(0);
    return out;
  });
}

Answer cmd_get_sign_out_summary(const Context& ctx, const NoArgs&) {
  auto pool = store_of(ctx);
  if (!pool) return tl::unexpected(CommandError(pool.error()));
  KELVARO_TRY(current, db::User::current_id(*pool));
  KELVARO_TRY(losses, sign_out_losses(*pool, current.value_or(0)));
  json::OrderedJson out;
  out["open_slots"] = losses.open_slots;
  out["slots"] = losses.slots;
  out["screenshots"] = losses.screenshots;
  out["idle_periods"] = losses.idle_periods;
  out["notes"] = losses.notes;
  return out;
}

Result<db::User> require_current_user(const db::Pool& pool) {
  KELVARO_TRY(user, db::User::get_current(pool));
  if (!user) return fail("not logged in");
  return std::move(*user);
}

Result<db::User> log_in(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root,
                        std::string_view email, std::string_view password) {
  KELVARO_TRY(reply, api::auth::login(root, email, password));

  // A failed organisation list counts as none.
  auto listed = api::auth::fetch_organizations(root, reply.access_token);
  const std::vector<api::auth::RemoteOrganization> orgs =
      listed ? std::move(*listed) : std::vector<api::auth::RemoteOrganization>{};
  const api::auth::RemoteOrganization* primary = orgs.empty() ? nullptr : &orgs.front();

  std::optional<std::string> member_id;
  if (primary != nullptr) {
    if (auto me = api::auth::fetch_member_me(root, reply.access_token, primary->id)) {
      log::info(kLoginLog, "[login] fetched member_id: {}", log::escape(me->id));
      member_id = me->id;
    } else {
      log::warn(kLoginLog, "[login] fetch_member_me failed: {} \u2014 member_id will be None",
                log::escape(me.error().message));
    }
  }

  const UtcTime now = app.clock->utc_now();
  const std::int64_t now_secs = timefmt::unix_seconds(now);
  db::User profile;
  profile.remote_id = reply.user.id;
  profile.email = reply.user.email;
  profile.name = reply.user.display_name();
  profile.avatar = reply.user.avatar;
  profile.role = reply.user.role;
  profile.access_token = reply.access_token;
  profile.refresh_token = reply.refresh_token;
  profile.created_at = reply.user.created_at.value_or("");
  if (primary != nullptr) {
    profile.org_id = primary->id;
    profile.org_name = primary->name;
  }
  profile.token_expires_at = api::auth::expiry_after(now_secs, reply.expires_in);
  profile.refresh_token_expires_at = api::auth::expiry_after(now_secs, reply.refresh_token_expires_in);
  profile.member_id = member_id;
  profile.is_active = 1;
  profile.last_used_at = timefmt::rfc3339_shortest(now);

  KELVARO_TRY(stored, db::User::save_as_current(pool, profile));
  (void)app::sync_active_profile(app.data_dir, app::ActiveProfile{stored.id, stored.remote_id});

  store_projects(app, pool, root, reply.access_token, stored.id, orgs);

  if (auto on = set_autostart(app, true)) {
    log::info(kAutostartLog, "[autostart] enabled at login");
    (void)app::set_autostart_enabled(app.data_dir, true);
  } else {
    log::warn(kAutostartLog, "[autostart] failed to enable at login: {}", log::escape(on.error().message));
  }

  if (stored.org_id) {
    db::User with_tokens = stored;
    with_tokens.access_token = reply.access_token;
    with_tokens.refresh_token = reply.refresh_token;
    with_tokens.token_expires_at = profile.token_expires_at;
    with_tokens.refresh_token_expires_at = profile.refresh_token_expires_at;
    load_login_settings(app, pool, root, with_tokens, *stored.org_id);
  }
  // What waited for a session goes up now rather than at the end of the sync loop's wait.
  if (auto timer = app.registry->timer.get(); timer && timer->sync_wake) timer->sync_wake->notify_one();
  return stored;
}

Answer cmd_login(const Context& ctx, const std::pair<std::string, std::string>& email_and_password) {
  KELVARO_TRY(reach, store_and_server(ctx));
  KELVARO_TRY(user, log_in(ctx.app, reach.pool, reach.root, email_and_password.first, email_and_password.second));
  return user.to_json();
}

Answer cmd_get_current_user(const Context& ctx, const NoArgs&) {
  KELVARO_TRY(reach, store_and_server(ctx));
  KELVARO_TRY(user, db::User::get_current(reach.pool));
  if (!user) return json::OrderedJson(nullptr);
  return user->to_json();
}

Answer cmd_refresh_user(const Context& ctx, const NoArgs&) {
  KELVARO_TRY(reach, store_and_server(ctx));
  const app::AppHandle& app = ctx.app;
  const std::int64_t now = timefmt::unix_seconds(app.clock->utc_now());
  const std::int64_t last = app.registry->last_profile_refresh.load();
  // A clock that went back lets the refresh through.
  if (last != 0 && now >= last && now - last <= 59) return json::OrderedJson(nullptr);
  app.registry->last_profile_refresh.store(now);
  return done(app::refresh_current_user(app, reach.pool, reach.root));
}

rt::Task<Result<void>> log_out(app::AppHandle app, db::Pool pool, bool keep_data,
                               std::chrono::milliseconds stop_limit) {
  app.registry->last_profile_refresh.store(0);
  if (auto timer = app.registry->timer.get()) {
    const auto deadline = std::chrono::steady_clock::now() + stop_limit;
    // Registered before the send: a confirmation of an earlier Stop that nobody awaited cannot end this wait.
    auto waiter = timer->stop_done->register_waiter();
    // The send counts against the same limit, so a stuck timer with a full queue cannot hold sign-out.
    auto send = timer->command_tx.send_for(timer::Stop{}, stop_limit);
    const auto sent = co_await std::move(send);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (sent == timer::TimerCommandSender::Outcome::Queued && left > rt::Duration::zero()) {
      auto confirmed = waiter.wait_for(left);
      (void)co_await std::move(confirmed);
    }
  }
  auto rest = rt::run_blocking([&] { return sign_out(app, pool, keep_data); });
  auto result = co_await std::move(rest);
  co_return result;
}

rt::Task<Answer> cmd_logout(Context ctx, bool keep_data) {
  auto pool = store_of(ctx);
  if (!pool) co_return tl::unexpected(CommandError(pool.error()));
  auto op = log_out(ctx.app, std::move(*pool), keep_data);
  co_return done(co_await std::move(op));
}

}  // namespace kelvaro::commands
