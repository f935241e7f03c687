#include "lib/run.hpp"

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "app/fatal.hpp"
#include "app/instance_lock.hpp"
#include "app/paths.hpp"
#include "app/privacy.hpp"
#include "app/settings_manifest.hpp"
#include "app/startup.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "db/models/preferences.hpp"
#include "db/models/profile_auth.hpp"
#include "db/models/project.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "db/models/user.hpp"
#include "models/activity_state.hpp"
#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"
#include "platform/crash/crash.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

#ifndef KELVARO_SENTRY_DSN
#define KELVARO_SENTRY_DSN ""
#endif

namespace kelvaro {

namespace {

constexpr std::string_view kLog = "kelvaro_lib";

// Everything set-up creates; it lives until the process ends.
struct AppState {
  shell::Shell* shell = nullptr;
  std::filesystem::path data_dir;
  std::optional<app::DataStoreLock> lock;
  std::optional<db::Pool> pool;
  rt::Runtime runtime{4, 4};
  TrackingFlag tracking;
  tracker::ActivityState activity;
  CurrentSlotCell current_slot;
  CurrentProjectCell current_project;
  rt::Notify sync_wake;
  OnBreakFlag on_break;
  ExplicitStopFlag explicit_stop;
  SharedValue<TrackingSettings> settings;
  SharedValue<std::optional<std::string>> active_settings_org;
  std::optional<std::int64_t> profile_id;
};

AppState& state() {
  static AppState* s = new AppState();  // never destroyed: tasks may run until the process ends
  return *s;
}

bool draws_own_titlebar() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (session && std::string_view(session) == "wayland") || (wayland && *wayland);
}

Result<void> setup() {
  auto& s = state();
  // Logging starts here: a second start hands over before set-up and so never opens the log file.
  auto dir = app::data_dir();
  if (!dir) return fail("failed to get app data dir: " + dir.error().message);
  s.data_dir = *dir;
  log::init(app::log_dir(s.data_dir));

  if (draws_own_titlebar() && s.shell->exists("main")) (void)s.shell->set_decorations("main", false);

  auto lock = app::DataStoreLock::acquire(s.data_dir);
  if (!lock) {
    if (lock.error().kind == app::LockError::Kind::AlreadyHeld) {
      log::error(kLog, "[startup] another Kelvaro instance already owns this data store \u2014 exiting");
      std::_Exit(0);
    }
    log::error(kLog, "[startup] failed to acquire data-store lock: {}", lock.error().text());
    app::show_and_exit({app::FatalStartupError::Kind::LockFailed, lock.error().text()});
  }
  s.lock.emplace(std::move(*lock));

  // Privacy gate. Until consent is on record nothing starts tracking: the actors start once it is given.
  auto accepted = app::get_privacy_accepted(s.data_dir);
  if (accepted && *accepted) {
    (void)s.shell->show("main");
    (void)s.shell->focus("main");
  } else {
    if (accepted) {
      log::info(kLog, "[privacy] no consent on this device \u2014 showing gate");
    } else {
      log::error(kLog, "[privacy] failed to read consent state: {} \u2014 showing gate", accepted.error().message);
    }
    if (auto opened = app::open_privacy_window(*s.shell); !opened) {
      log::error(kLog, "[privacy] failed to open consent window: {}", opened.error().message);
    }
  }

  auto pool = db::init_db_at(s.data_dir);
  if (!pool) {
    log::error(kLog, "Failed to initialize database: {}", pool.error().message);
    app::show_and_exit({app::FatalStartupError::Kind::DatabaseFailed, pool.error().message});
  }
  s.pool.emplace(std::move(*pool));
  db::profile_auth::set_storage_root(s.data_dir);

  // Who is signed in, the last project, and whose settings apply.
  std::optional<db::User> user;
  if (auto current = db::User::get_current(*s.pool); current) user = *current;
  std::optional<std::string> last_project;
  std::optional<std::string> org;
  if (user) {
    if (auto p = db::get_preference(*s.pool, user->id, db::kLastProjectIdKey); p) last_project = *p;
    std::optional<std::string> fallback;
    if (user->org_id && uuid::is_valid(*user->org_id)) fallback = user->org_id;
    org = fallback;
    if (last_project) {
      auto row = s.pool->with_connection([&](db::Connection& c) {
        return c.query_first(
            "SELECT org_id FROM projects WHERE user_id = ? AND remote_id = ? AND is_active = 1 LIMIT 1",
            [](const db::Row& r) -> Result<std::optional<std::string>> { return r.opt_text("org_id"); }, user->id,
            *last_project);
      });
      if (row && *row && **row && uuid::is_valid(***row)) org = ***row;
    }
    s.profile_id = user->id;
  }
  TrackingSettings settings;
  if (user && org) {
    if (auto cached = db::TrackingSettingsCache::get_for_user(*s.pool, user->id, *org); cached && *cached) {
      settings = **cached;
    }
  }
  (void)app::sync_active_profile(
      s.data_dir, user ? std::optional<app::ActiveProfile>(app::ActiveProfile{user->id, user->remote_id}) : std::nullopt);

  s.current_project.set(last_project);
  s.settings.set(settings);
  s.active_settings_org.set(org);

  app::recover_interrupted_slots(*s.pool, s.sync_wake, *SystemClock::shared());
  db::set_is_tracking(s.tracking);
  return {};
}

// The commands whose bodies exist; every other name is "unknown command".
bool on_command(const shell::Invocation& call, const shell::Responder& reply) {
  auto& s = state();
  const std::string& cmd = call.command;
  if (cmd == "cmd_draws_own_titlebar") {
    reply.resolve(draws_own_titlebar());
    return true;
  }
  if (cmd == "cmd_is_privacy_accepted" || cmd == "cmd_accept_privacy" || cmd == "cmd_decline_privacy") {
    s.runtime.spawn([cmd, reply]() -> rt::Task<void> {
      auto& st = state();
      if (cmd == "cmd_is_privacy_accepted") {
        auto r = app::cmd_is_privacy_accepted(st.data_dir);
        r ? reply.resolve(*r) : reply.reject(r.error().message);
      } else if (cmd == "cmd_accept_privacy") {
        auto r = app::cmd_accept_privacy(st.data_dir, *st.shell);
        r ? reply.resolve(nullptr) : reply.reject(r.error().message);
      } else {
        app::cmd_decline_privacy(*st.shell);
        reply.resolve(nullptr);
      }
      co_return;
    });
    return true;
  }
  return false;
}

void on_window_event(shell::WindowEvent& event) {
  auto& s = state();
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  if (event.label() == "privacy") {
    s.runtime.spawn([]() -> rt::Task<void> {
      app::on_privacy_window_closed(state().data_dir, *state().shell);
      co_return;
    });
    return;
  }
  if (event.label() != "main") return;
  // Closing the main window never ends the program; it hides to the tray, or the page decides.
  if (!s.pool) {
    s.shell->exit(0);
    return;
  }
  event.prevent_close();
  const auto pending = db::count_pending_uploads(*s.pool, s.profile_id.value_or(0));
  const std::int64_t unsynced = pending ? *pending : 0;
  const bool running = s.tracking.load();
  (void)s.shell->emit_all("close-requested-with-unsynced", {{"unsynced_count", unsynced}, {"timer_running", running}});
  if (unsynced == 0 && !running) {
    (void)s.shell->emit_all("hid-to-tray", nullptr);
    (void)s.shell->hide("main");
  }
}

}  // namespace

int run() {
  ::signal(SIGPIPE, SIG_IGN);
  crash::ClientOptions crash_options{.release = "Kelvaro@" KELVARO_VERSION, .pending_dir = {}};
  if (auto dir = app::data_dir()) crash_options.pending_dir = *dir / "crash-reports";
  auto guard = crash::init(KELVARO_SENTRY_DSN, crash_options);
  if (!guard) {
    std::fputs((guard.error().message + "\n").c_str(), stderr);
    return 101;
  }

  auto ctx = context::create_context_or_exit(context::AssetTable::embedded());

  shell::ShellConfig config;
  config.assets = std::make_shared<context::AssetTable>(ctx.assets);
  config.permissions = std::make_shared<context::AccessAuthority>(ctx.authority);
  config.windows = context::startup_windows(ctx.config);
  config.default_icon_rgba.assign(ctx.default_window_icon.rgba.begin(), ctx.default_window_icon.rgba.end());
  config.on_setup = setup;
  config.on_command = on_command;
  config.on_window_event = on_window_event;
  config.on_second_instance = [] {
    auto& s = state();
    (void)s.shell->show("main");
    (void)s.shell->unminimize("main");
    (void)s.shell->focus("main");
  };
  app::set_message_dialog([](const std::string& title, const std::string& text) {
    shell::make_message_dialog()->show_blocking(title, text);
    return true;
  });

  shell::Shell shell(std::move(config));
  state().shell = &shell;
  return shell.run();
}

}  // namespace kelvaro
