#include "program/actors.hpp"

#include <system_error>

#include "app/periodic.hpp"
#include "app/refreshers.hpp"
#include "app/settings_manifest.hpp"
#include "app/window_chrome.hpp"
#include "app/window_ops.hpp"
#include "app_tracker/actor.hpp"
#include "app_tracker/usage_store.hpp"
#include "db/models/user.hpp"
#include "heartbeat/actor.hpp"
#include "network/snapshot.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "platform/crash/crash.hpp"
#include "realtime/actor.hpp"
#include "screenshot/actor.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/db_rows.hpp"
#include "sync/actor.hpp"
#include "timer/actor_loop.hpp"
#include "timer/reminder.hpp"
#include "timer/slot_db.hpp"
#include "timer/wall_alarm.hpp"
#include "tracker/actor.hpp"
#include "tracker/desktop_idle.hpp"
#include "tracker/listener.hpp"

namespace kelvaro::program {

namespace {

// The shell's services outlive every task; the actors take them as shared handles that own nothing.
template <class T>
std::shared_ptr<T> unowned(T* p) {
  return std::shared_ptr<T>(p, [](T*) {});
}

// Where a discarded screenshot may be removed from: the active profile's "screens" and the older "screenshots".
std::vector<std::filesystem::path> screenshot_dirs(const db::Pool& pool, const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> dirs;
  if (auto remote = screenshot::current_profile_remote_id(pool); remote && *remote) {
    if (auto screens = screenshot::screens_dir(data_dir, **remote)) dirs.push_back(*screens);
  }
  dirs.push_back(data_dir / "screenshots");
  return dirs;
}

}  // namespace

const Result<api::ApiRoot>& ProgramLauncher::server_root(const app::AppHandle& app) {
  if (!root_) root_ = api_root(app);
  return *root_;
}

void ProgramLauncher::start_timer(const app::AppHandle& app, const SharedObjects& shared,
                                  timer::TimerCommandReceiver commands) {
  // The usage flush lives as long as the actor, which runs until the process ends.
  auto* flush = new timer::SignalUsageFlush(app.runtime->executor(), shared.flush_request, shared.flush_done);
  timer::TimerDeps deps{
      .db = timer::make_dedicated_slot_db(shared.pool),
      .clock = app.clock,
      .events = app.events,
      .notifier = app.notifier,
      .windows = app.windows,
      .usage_flush = flush,
      .activity = shared.activity,
      .tracking = shared.timer.tracking,
      .on_break = shared.timer.on_break,
      .explicit_stop = shared.timer.explicit_stop,
      .current_slot = shared.current_slot,
      .current_project = shared.timer.current_project,
      .settings = shared.tracking_settings,
      .idle_windows = shared.timer.idle_windows,
      .fire_stop_done = [stop_done = shared.timer.stop_done] { stop_done->notify_waiters(); },
      .fire_sync_wake = [sync_wake = shared.timer.sync_wake] { sync_wake->notify_one(); },
      .fire_ticked = [ticked = shared.timer_ticked] { ticked->notify_waiters(); },
      .fire_tracking_started = [started = shared.tracking_started] { started->notify_waiters(); },
      .current_profile_id = [pool =
                                 shared.pool] { return db::User::current_id(pool).value_or(std::nullopt).value_or(0); },
      .snapshot = [cell = shared.network_snapshot] { return cell.get(); },
      .reenable_main_after_idle = [app] { app::reenable_main_after_idle(app); },
      .report_warning =
          [reporter = app.reporter](std::string_view message) {
            if (reporter) reporter->capture_message(message, crash::Level::Warning);
          },
      .screenshot_dirs = [pool = shared.pool, dir = shared.data_dir] { return screenshot_dirs(pool, dir); },
      .wall_alarm = timer::system_wall_alarm(app.runtime->executor()),
  };
  app.runtime->spawn(timer::time_actor(std::move(deps), std::move(commands)));
}

Result<void> ProgramLauncher::start_capture(const app::AppHandle& app, const SharedObjects& shared) {
  const auto events = unowned(app.events);

  tracker::ListenerThread listener;
  try {
    listener = tracker::spawn_listener_thread(
        events, shared.activity, [reporter = app.reporter](tracker::EventSinkPtr e, models::ActivityState s) {
          tracker::start_listener(std::move(e), std::move(s), reporter);
        });
  } catch (const std::system_error& e) {
    return fail(std::string("failed to spawn activity listener thread: ") + e.what());
  }
  app.runtime->spawn(tracker::listener_watchdog(std::move(listener), events));
  // X11 sees only the input that goes to X11 windows; in a Wayland session the desktop's idle time sees the rest.
  if (app::draws_own_titlebar()) tracker::spawn_desktop_idle(events, shared.activity);
  app.runtime->spawn(tracker::activity_actor({
      .events = events,
      .state = shared.activity,
      .tracking = shared.timer.tracking,
      .pace = shared.timer_ticked,
      .clock = app.clock,
  }));

  const auto& reporter = app.reporter;
  screenshot::ActorInputs shots{
      .events = events,
      .reporter = reporter,
      .tracking = shared.timer.tracking,
      .current_slot = shared.current_slot,
      .settings = screenshot::shot_settings_from(shared.tracking_settings),
      .explicit_stop = shared.timer.explicit_stop,
      .sync_wake = shared.timer.sync_wake,
      .capture = std::make_shared<screenshot::RealScreenCapture>(
          screenshot::CaptureDeps{.clock = app.clock, .reporter = reporter}),
      .current_profile = [pool = shared.pool] { return screenshot::current_profile_remote_id(pool); },
      .data_dir = [dir = shared.data_dir]() -> Result<std::filesystem::path> { return dir; },
      .rows = std::make_shared<screenshot::DbScreenshotRows>(shared.pool),
      .clock = app.clock,
      .tracking_started = shared.tracking_started,
  };
  app.runtime->spawn(screenshot::screenshot_actor(std::move(shots)));

  app_tracker::AppTrackerActorInputs usage{
      .tracker =
          {
              .store = std::make_shared<app_tracker::DbUsageStore>(shared.pool),
              .tracking = shared.timer.tracking,
              .slot = shared.current_slot,
              .settings = app_tracker::settings_reader(shared.tracking_settings),
              .active_app = shared.active_app,
              .last_activity = shared.activity.last_activity_secs,
              .clock = app.clock,
          },
      .flush_request = shared.flush_request,
      .flush_done = shared.flush_done,
      .sampler = {.clock = app.clock, .reporter = reporter},
  };
  app.runtime->spawn(app_tracker::app_tracker_actor(std::move(usage)));
  return {};
}

void ProgramLauncher::start_presence(const app::AppHandle& app, const SharedObjects& shared) {
  const auto& root = server_root(app);
  if (!root) {
    log::error("kelvaro_lib", "[startup] no server address for presence: {}", root.error().message);
    return;
  }
  app.runtime->spawn(realtime::realtime_actor(realtime::RealtimeInputs{
      .pool = shared.pool,
      .events = app.events,
      .settings = shared.tracking_settings,
      .active_org = shared.active_settings_org.org_id,
      .tracking = shared.timer.tracking,
      .socket_url = realtime::socket_url_for(*root),
      .fetch = realtime::effective_settings_fetch(*root),
      .clock = app.clock,
      .wait = {},
      .limits = {},
  }));
  app.runtime->spawn(heartbeat::heartbeat_actor(
      heartbeat::HeartbeatInputs{
          .events = app.events,
          .pool = shared.pool,
          .tracking = shared.timer.tracking,
          .current_project = shared.timer.current_project,
          .activity = shared.activity,
          .active_app = shared.active_app,
          .clock = app.clock,
      },
      *root));
}

void ProgramLauncher::start_sync(const app::AppHandle& app, const SharedObjects& shared,
                                 const app::OnlineStatusCache& online) {
  const auto& root = server_root(app);
  if (!root) {
    log::error("kelvaro_lib", "[startup] no server address for the sync engine: {}", root.error().message);
    return;
  }
  sync::EngineHost host{
      .outlets = {.events = app.events, .reporter = app.reporter},
      .clock = app.clock,
      .data_dir = app.data_dir,
      .device_id = [data_dir = app.data_dir] { return app::ensure_device_id(data_dir); },
  };
  sync::sync_actor(*app.runtime, sync::SyncActorInputs{.host = std::move(host),
                                                       .pool = shared.pool,
                                                       .online = online,
                                                       .wake = shared.timer.sync_wake,
                                                       .snapshot = shared.network_snapshot,
                                                       .root = *root,
                                                       .net = nullptr});
}

void ProgramLauncher::start_refreshers(const app::AppHandle& app, const SharedObjects& shared) {
  const std::string text = utf8::path_text(app.data_dir);
  const auto& root = server_root(app);
  if (root) {
    app.runtime->spawn(
        app::profile_settings_refresher(app, *root, text, shared.active_settings_org, shared.tracking_settings));
    app.runtime->spawn(app::projects_refresher(app, *root, "projects:" + text));
    app.runtime->spawn(app::org_backfill(app, *root));
  } else {
    log::error("kelvaro_lib", "[startup] no server address for the refreshers: {}", root.error().message);
  }
  app.runtime->spawn(app::permission_audit(app));
  app.runtime->spawn(app::credential_save_retry(app));
}

Result<void> ProgramLauncher::build_tray(const app::AppHandle& app) {
  return app::build_tray(app, tray_builder_, icon_rgba_);
}

void ProgramLauncher::apply_dock_icon_mode(const app::AppHandle& app, std::string_view mode) {
  auto parsed = app::parse_dock_icon_mode(mode);
  app::apply_dock_icon_mode(app, parsed ? *parsed : app::DockIconMode::DockAndMenuBar);
}

Result<void> ProgramLauncher::apply_compact_mode(const app::AppHandle& app, bool compact) {
  return app::apply_compact_mode(app, compact);
}

void ProgramLauncher::start_reminders(const app::AppHandle& app, const SharedObjects& shared) {
  timer::ReminderDeps deps;
  deps.read_prefs = [dir = shared.data_dir]() -> Result<timer::ReminderPrefs> {
    auto prefs = app::get_client_prefs(dir);
    if (!prefs) return tl::unexpected(prefs.error());
    const auto& r = prefs->reminders;
    timer::ReminderPrefs out;
    out.enabled = r.enabled;
    out.from_minutes = r.from_minutes;
    out.to_minutes = r.to_minutes;
    out.days = r.days;
    out.idle_threshold_minutes = r.idle_threshold_minutes;
    return out;
  };
  deps.db = timer::make_pool_slot_db(shared.pool);
  deps.current_profile_id = [pool = shared.pool]() -> Result<std::optional<std::int64_t>> {
    return db::User::current_id(pool);
  };
  deps.tracking = shared.timer.tracking;
  deps.on_break = shared.timer.on_break;
  deps.events = app.events;
  deps.clock = app.clock;
  timer::spawn_reminder_scheduler(*app.runtime, std::move(deps));
}

}  // namespace kelvaro::program
