#include "program/setup.hpp"

#ifndef KELVARO_DEV_SERVER_PORT
#define KELVARO_DEV_SERVER_PORT 47613
#endif

#include "app/fatal.hpp"
#include "app/paths.hpp"
#include "app/privacy.hpp"
#include "app/settings_manifest.hpp"
#include "app/startup.hpp"
#include "db/db.hpp"
#include "db/models/preferences.hpp"
#include "platform/base/log.hpp"
#include "settings/in_force.hpp"
#include "settings/organisation.hpp"

namespace kelvaro::program {

namespace {

constexpr std::string_view kSetupLog = "kelvaro_lib";

}  // namespace

Result<api::ApiRoot> api_root(const app::AppHandle& app) {
  if (auto chosen = app.registry->api_root.get()) return *chosen;
  return api::ApiRoot::built_in(static_cast<std::uint16_t>(KELVARO_DEV_SERVER_PORT));
}

ProfileFacts resolve_profile(const db::Pool& pool) {
  ProfileFacts facts;
  if (auto current = db::User::get_current(pool); current && *current) facts.user = **current;
  if (!facts.user) return facts;
  const db::User& user = *facts.user;

  if (auto pref = db::get_preference(pool, user.id, db::kLastProjectIdKey); pref) facts.last_project_id = *pref;
  // The last project's organisation, when its row is there, else the user's own.
  std::optional<std::string> project_org;
  if (facts.last_project_id) {
    auto row = pool.with_connection([&](db::Connection& c) {
      return c.query_first(
          "SELECT org_id FROM projects WHERE user_id = ? AND remote_id = ? AND is_active = 1 LIMIT 1",
          [](const db::Row& r) -> Result<std::optional<std::string>> { return r.opt_text("org_id"); }, user.id,
          *facts.last_project_id);
    });
    if (row && *row) project_org = **row;
  }
  facts.settings_org = settings::choose_org(project_org, user.org_id);
  if (facts.settings_org) {
    if (auto cached = settings::cached(pool, user.id, *facts.settings_org)) facts.settings = *cached;
  }
  return facts;
}

Result<void> start_tracking(const app::AppHandle& app, const SharedObjects& shared, Launcher& launcher) {
  auto queue = timer::make_timer_command_queue();
  launcher.start_timer(app, shared, queue.receiver);
  app.registry->timer.set(timer::TimerState{queue.sender, shared.timer});

  if (auto captured = launcher.start_capture(app, shared); !captured) return captured;

  app.registry->pool.set(shared.pool);
  // Unknown until the sync loop's first probe.
  const app::OnlineStatusCache online;
  app.registry->online_status.set(online);
  launcher.start_sync(app, shared, online);

  launcher.start_presence(app, shared);
  launcher.start_refreshers(app, shared);
  if (auto tray = launcher.build_tray(app); !tray) return tray;

  if (auto prefs = app::get_client_prefs(shared.data_dir); prefs) {
    if (prefs->always_on_top) (void)app.windows->set_always_on_top("main", true);
    launcher.apply_dock_icon_mode(app, app::dock_icon_mode_text(prefs->dock_icon_mode));
    if (prefs->compact_mode) {
      if (auto compact = launcher.apply_compact_mode(app, true); !compact) {
        log::warn(kSetupLog, "[compact] startup apply failed: {}", compact.error().message);
      }
    }
  }

  launcher.start_reminders(app, shared);
  return {};
}

Result<void> TrackingGate::start_once() {
  std::function<Result<void>()> start;
  {
    std::lock_guard lock(mu_);
    if (started_) return {};
    started_ = true;
    start = std::move(start_);
  }
  return start();
}

bool TrackingGate::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

Result<void> setup(Program& program, const SetupEnv& env) {
  app::AppHandle& app = program.app;
  program.fatal = env.fatal;

  if (env.draws_own_titlebar && env.draws_own_titlebar() && app.windows->exists("main")) {
    (void)app.windows->set_decorations("main", false);
  }

  auto dir = env.data_dir();
  if (!dir) return fail("failed to get app data dir: " + dir.error().message);
  app.data_dir = *dir;
  // The log file opens only here: a second start of the program hands over before set-up and never opens it.
  if (env.start_logging) env.start_logging(app::log_dir(app.data_dir));
  if (auto root = api_root(app); root && root->is_loopback()) {
    log::warn(kSetupLog,
              "[startup] development build without an API host: the server is {} over plain HTTP, so the sign-in "
              "and the tokens go to whichever local process listens there",
              root->url());
  }

  // After the log file is open, so that the loop's first lines reach it.
  app::PendingUpdateState pending;
  app.registry->pending_update.set(pending);
  if (env.start_update_checks) env.start_update_checks(app, pending);

  auto lock = app::DataStoreLock::acquire(app.data_dir);
  if (!lock) {
    if (lock.error().kind == app::LockError::Kind::AlreadyHeld) {
      log::error(kSetupLog, "[startup] another Kelvaro instance already owns this data store \u2014 exiting");
      env.exit_now(0);
      return {};
    }
    log::error(kSetupLog, "[startup] failed to acquire data-store lock: {}", lock.error().text());
    app::show_and_exit({app::FatalStartupError::Kind::LockFailed, lock.error().text()}, env.message_dialog,
                       env.exit_now);
  }
  program.lock.emplace(std::move(*lock));

  // Privacy gate: with consent on record the main window shows now; without it only the consent window opens, and
  // the tracking half waits for the accept command.
  bool consent = false;
  auto accepted = app::get_privacy_accepted(app.data_dir);
  if (accepted && *accepted) {
    consent = true;
    (void)app.windows->show("main");
    (void)app.windows->focus("main");
  } else {
    if (accepted) {
      log::info(kSetupLog, "[privacy] no consent on this device \u2014 showing gate");
    } else {
      log::error(kSetupLog, "[privacy] failed to read consent state: {} \u2014 showing gate", accepted.error().message);
    }
    if (auto opened = app::open_privacy_window(*app.windows); !opened) {
      log::error(kSetupLog, "[privacy] failed to open consent window: {}", opened.error().message);
    }
  }

  auto pool = db::init_db_at(app.data_dir);
  if (!pool) {
    log::error(kSetupLog, "Failed to initialize database: {}", pool.error().message);
    app::show_and_exit({app::FatalStartupError::Kind::DatabaseFailed, pool.error().message}, env.message_dialog,
                       env.exit_now);
  }
  // The credential files live beside the database.
  *pool = pool->with_profile_root(app.data_dir);

  const ProfileFacts facts = resolve_profile(*pool);
  (void)app::sync_active_profile(app.data_dir, facts.user ? std::optional<app::ActiveProfile>(app::ActiveProfile{
                                                                facts.user->id, facts.user->remote_id})
                                                          : std::nullopt);

  auto shared = std::make_shared<SharedObjects>(*pool, app.data_dir);
  shared->timer.current_project.set(facts.last_project_id);
  shared->tracking_settings.set(facts.settings);
  shared->active_settings_org.org_id.set(facts.settings_org);
  app.registry->tracking_settings.set(shared->tracking_settings);
  app.registry->active_settings_org.set(shared->active_settings_org);

  // Recovery closes what a previous run left open, before any actor can open a new slot.
  app::recover_interrupted_slots(*pool, *shared->timer.sync_wake, *app.clock);

  program.gate = std::make_shared<TrackingGate>(
      [app, shared, launcher = env.launcher] { return start_tracking(app, *shared, *launcher); });
  if (consent) return program.gate->start_once();
  return {};
}

void start_after_consent(const Program& program) {
  if (!program.gate) return;
  auto gate = program.gate;
  auto fatal = program.fatal;
  program.app.lifecycle->post([gate, fatal] {
    if (auto started = gate->start_once(); !started && fatal) fatal(started.error().message);
  });
}

}  // namespace kelvaro::program
