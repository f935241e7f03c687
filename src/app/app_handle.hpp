#pragma once
// The application handle every task, handler and periodic job is given, and the registry of shared state that
// set-up fills in. Handlers look state up at the moment of use: before set-up has registered an object its lookup
// gives nothing, and callers treat that as "not there yet" (each caller says what it does then).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/root.hpp"
#include "db/pool.hpp"
#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/clock.hpp"
#include "platform/crash/crash.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/windows.hpp"
#include "timer/state.hpp"

namespace kelvaro::app {

// A value registered once; later registrations are ignored. Any thread.
template <class T>
class Registered {
 public:
  // False when a value was registered already (the new one is dropped).
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  // A copy of the registered handle, or nothing yet.
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool has() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// The newest version an update check found; never emptied once set.
struct PendingUpdateState {
  SharedValue<std::optional<std::string>> version;
  // UTC seconds at which the latest check started; 0 until the first. Written at the start of every check, read
  // only by the focus check. A plain word: a stale read allows at most one extra check.
  std::shared_ptr<std::atomic<std::int64_t>> last_check_secs = std::make_shared<std::atomic<std::int64_t>>(0);
};

// The organisation whose tracking settings apply (a UUID text, or none).
struct ActiveSettingsOrgId {
  SharedValue<std::optional<std::string>> org_id;
};

using kelvaro::OnlineStatusCache;

struct TrayState;     // app/tray.hpp
class UpdaterPlugin;  // app/update_check.hpp

// The shared state set-up registers, in its order of registration.
struct Registry {
  // The server root the executable's entry chose instead of the build's, registered before set-up runs (the
  // whole-program tests' build hands in its own server's; the product's entry never registers one).
  Registered<api::ApiRoot> api_root;
  Registered<PendingUpdateState> pending_update;
  Registered<SharedTrackingSettings> tracking_settings;
  Registered<ActiveSettingsOrgId> active_settings_org;
  Registered<timer::TimerState> timer;
  Registered<OnlineStatusCache> online_status;
  Registered<db::Pool> pool;
  Registered<std::shared_ptr<TrayState>> tray_state;
  // The tray icon "main" once it is built.
  Registered<shell::Tray*> tray;
  // Set while an update is downloaded and installed: one install at a time.
  std::atomic<bool> installing{false};
  // When a page's profile refresh last passed its once-a-minute gate (UNIX seconds; 0: never, or since sign-out).
  std::atomic<std::int64_t> last_profile_refresh{0};

  // The timer's TrackingFlag once its state is registered, else none: the settings cache's audit lines say with it
  // whether a change came while tracking.
  std::optional<TrackingFlag> tracking() const {
    if (auto state = timer.get()) return state->tracking;
    return std::nullopt;
  }
};

// What a task needs of the running application. Copies share everything; the pointed-to services outlive every
// task (the program never destroys them; tests keep them alive for the test's length).
struct AppHandle {
  shell::Windows* windows = nullptr;
  shell::EventSink* events = nullptr;
  shell::Lifecycle* lifecycle = nullptr;
  shell::Notifier* notifier = nullptr;
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<Registry> registry{};
  std::shared_ptr<const Clock> clock{};
  // What the update checks build their updater from (null: the build's plug-in without feed or key).
  std::shared_ptr<const UpdaterPlugin> updater{};
  // Where unexpected failures are reported (the program's is never null; tests may leave it out).
  std::shared_ptr<crash::CrashReporter> reporter{};
  // The program's data directory (platform data home joined with "io.kelvaro.app").
  std::filesystem::path data_dir{};
  // The login-autostart plug-in (null: not available in this process).
  shell::Autostart* autostart = nullptr;
};

}  // namespace kelvaro::app
