#pragma once
// The program's set-up: from a freshly built shell to a running system. It runs once on the UI thread before the
// event loop serves anything. It is split in two halves:
//   - preparation: title bar, update checks, data directory, data-store lock, privacy gate, database, the signed-in
//     profile and its settings, the shared cells and start-up recovery;
//   - the tracking half: the timer, the capture actors, the periodic tasks, the tray, the client preferences and the
//     reminders.
// The tracking half runs only once consent to the privacy notice is on record: at set-up when it already is, else
// on the UI thread right after the page's accept command stored it. Nothing records activity before that.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "app/fatal.hpp"
#include "app/instance_lock.hpp"
#include "db/models/user.hpp"
#include "db/pool.hpp"
#include "models/activity_state.hpp"
#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "network/snapshot.hpp"
#include "platform/base/result.hpp"
#include "timer/models.hpp"
#include "timer/state.hpp"

namespace kelvaro::program {

// The server root of this process: the one registered in the application's registry, else the built-in API host,
// or in a development build (no host) the loopback development server on the build's fixed port. The product's
// entry never registers one, so the product never takes its server from the environment.
[[nodiscard]] Result<api::ApiRoot> api_root(const app::AppHandle& app);

// Who is signed in, the project used last and the organisation whose cached settings apply.
struct ProfileFacts {
  std::optional<db::User> user;
  std::optional<std::string> last_project_id;  // exactly as stored; need not be a UUID
  std::optional<std::string> settings_org;     // a UUID text or none
  TrackingSettings settings;                   // cached for (user, organisation), else the built-in defaults
  std::int64_t profile_id() const { return user ? user->id : 0; }
};

// Reads the facts above. Database errors count as "nothing found"; nothing is logged. Blocking.
ProfileFacts resolve_profile(const db::Pool& pool);

// The shared objects the preparation creates and the tracking half hands to the actors.
struct SharedObjects {
  SharedObjects(db::Pool p, std::filesystem::path dir) : pool(std::move(p)), data_dir(std::move(dir)) {}
  db::Pool pool;
  std::filesystem::path data_dir;
  // The cells the registered TimerState is built from.
  timer::TimerCells timer;
  models::ActivityState activity;
  CurrentSlotCell current_slot;
  // Fired by the timer after each tick; the activity counter keeps its second.
  std::shared_ptr<rt::WaitSignal> timer_ticked = std::make_shared<rt::WaitSignal>();
  // Fired by the timer when a session starts counting; the screenshot actor rests until then.
  std::shared_ptr<rt::WaitSignal> tracking_started = std::make_shared<rt::WaitSignal>();
  timer::AppUsageFlushRequest flush_request = std::make_shared<rt::Notify>();
  timer::AppUsageFlushDone flush_done = std::make_shared<rt::WaitSignal>();
  // The cells registered as the registry's fields of the same names.
  SharedTrackingSettings tracking_settings;
  app::ActiveSettingsOrgId active_settings_org;
  ActiveAppCell active_app;
  network::NetworkSnapshotCell network_snapshot;
};

// What the tracking half starts. The program's launcher starts the real actors and tasks; tests record the calls.
// Every method runs on the UI thread, in the order below, each at most once per process.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // The timer actor on the receiving end of its queue.
  virtual void start_timer(const app::AppHandle& app, const SharedObjects& shared,
                           timer::TimerCommandReceiver commands) = 0;
  // The input-listener thread with its watchdog, the activity counter, the screenshot actor and the application
  // tracker. An error (the listener thread could not be started) is fatal.
  [[nodiscard]] virtual Result<void> start_capture(const app::AppHandle& app, const SharedObjects& shared) = 0;
  // The realtime settings socket and the presence heartbeat (after the sync actor, before the refreshers).
  virtual void start_presence(const app::AppHandle& /*app*/, const SharedObjects& /*shared*/) {}
  // The sync engine: its loop, which keeps `online` (registered as OnlineStatusCache), and the hourly cleanup.
  virtual void start_sync(const app::AppHandle& app, const SharedObjects& shared,
                          const app::OnlineStatusCache& online) = 0;
  // The profile/settings and projects refreshers and the two one-shot jobs.
  virtual void start_refreshers(const app::AppHandle& app, const SharedObjects& shared) = 0;
  // The tray icon and its menu; registers the tray state. An error is fatal.
  [[nodiscard]] virtual Result<void> build_tray(const app::AppHandle& app) = 0;
  // Dock-icon and compact modes of the client preferences (after the tray exists).
  virtual void apply_dock_icon_mode(const app::AppHandle& app, std::string_view mode) = 0;
  [[nodiscard]] virtual Result<void> apply_compact_mode(const app::AppHandle& app, bool compact) = 0;
  // The reminder scheduler: the last thing started.
  virtual void start_reminders(const app::AppHandle& app, const SharedObjects& shared) = 0;
};

// Runs the tracking half. Stops at the first fatal error and returns it (nothing after it is started).
[[nodiscard]] Result<void> start_tracking(const app::AppHandle& app, const SharedObjects& shared, Launcher& launcher);

// Runs its start function at most once per process, whoever asks first (set-up or the accept command).
class TrackingGate {
 public:
  explicit TrackingGate(std::function<Result<void>()> start) : start_(std::move(start)) {}
  // UI thread. Returns the start's result on the first call; later calls return success and do nothing.
  [[nodiscard]] Result<void> start_once();
  bool started() const;

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  std::function<Result<void>()> start_;
};

// The outside pieces set-up needs besides the application handle.
struct SetupEnv {
  std::function<Result<std::filesystem::path>()> data_dir;  // the platform data home joined with the bundle id
  std::function<void(const std::filesystem::path& log_dir)> start_logging;
  std::function<bool()> draws_own_titlebar;
  // Spawns the update-check loop (may be empty while updates are not part of the build).
  std::function<void(const app::AppHandle&, const app::PendingUpdateState&)> start_update_checks;
  // Ends the process at once (the data store is held by another process, and after the fatal dialog).
  std::function<void(int status)> exit_now;
  // The fatal start-up dialog's window (may be empty: nothing is shown).
  app::MessageDialog message_dialog{};
  // Ends the process after a fatal error of the tracking half once set-up has returned (status 101).
  std::function<void(const std::string& message)> fatal;
  std::shared_ptr<Launcher> launcher;
};

// What set-up leaves for the command dispatcher and the window-event hook. Created empty before the shell runs.
struct Program {
  app::AppHandle app;  // `data_dir` is filled in by set-up
  std::shared_ptr<TrackingGate> gate;
  std::optional<app::DataStoreLock> lock;  // held until the process ends
  std::function<void(const std::string& message)> fatal;
};

// Set-up proper. Fills `program`; returns an error only for a fatal failure (the shell then ends with status 101).
// The data-store lock held elsewhere and the fatal dialog end the process inside (through `env.exit_now` and the
// fatal dialog's exit).
[[nodiscard]] Result<void> setup(Program& program, const SetupEnv& env);

// After the accept command stored the consent: runs the tracking half on the UI thread (once).
void start_after_consent(const Program& program);

}  // namespace kelvaro::program
