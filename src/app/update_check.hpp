#pragma once
// Background update checks: once at start, then every 1800 s, and when the main window gains focus at least 300 s
// after the previous check started. A check asks the updater plug-in whether the feed offers a newer version, keeps
// the newest version found in PendingUpdateState and tells the pages with "update-available". Nothing is
// downloaded here (that is the update command's).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/periodic.hpp"
#include "platform/base/result.hpp"
#include "platform/updater/updater.hpp"

namespace kelvaro::app {

// One built updater: asks the feed for a version newer than the running one. Blocking (network): called on the
// runtime's blocking pool.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // The newer version's text, none when the running version is current, or the failure.
  [[nodiscard]] virtual Result<std::optional<std::string>> check() = 0;
  // Per received chunk of the package: the chunk's length and the announced total (0: none announced).
  using ChunkFn = std::function<void(std::uint64_t chunk_bytes, std::uint64_t total)>;
  // Downloads the release the last check() offered, calls `on_finish` after its last chunk, verifies its signature
  // and installs it; nothing is replaced unless the signature verifies.
  [[nodiscard]] virtual Result<void> download_and_install(const ChunkFn& on_chunk,
                                                          const std::function<void()>& on_finish);
};

// The shell's updater plug-in as the checks see it: builds an updater from the build's update configuration.
class UpdaterPlugin {
 public:
  virtual ~UpdaterPlugin() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<UpdateChecker>> build() const = 0;
};

// The plug-in over platform/updater. Without a feed or a key build() fails with "updates are not configured for
// this build".
// `install_target`: the file an update replaces (empty: the running executable).
std::shared_ptr<UpdaterPlugin> make_updater_plugin(updater::UpdaterConfig config,
                                                   std::string current_version = KELVARO_VERSION,
                                                   std::filesystem::path install_target = {});

// The plug-in the checks of `app` use: `app.updater`, which the program's entry builds from the build's update
// configuration before set-up, or without one the unconfigured plug-in (every check logs the init warning).
std::shared_ptr<const UpdaterPlugin> updater_plugin(const AppHandle& app);

// One check ("startup", "scheduled" or "focus" as `trigger`, for the log lines). Never fails towards the caller;
// every outcome ends in a log line. Runs on the runtime (the feed request goes to the blocking pool).
rt::Task<void> check_for_updates(AppHandle app, PendingUpdateState pending, std::string trigger);

// The throttled check of a main-window focus: nothing when the previous check started less than 300 s ago (by the
// app's UTC clock; a clock set back waits until it is 300 s past that start again) or when no PendingUpdateState is
// registered yet. The window-event hook spawns it, one task per focus.
rt::Task<void> check_for_updates_on_focus(AppHandle app);

// The update-check loop. Set-up spawns it once, right after creating and registering PendingUpdateState:
//   app.runtime->spawn(update_check_loop(app, pending));
// First check at once ("startup"), then one every 1800 s ("scheduled") on a fixed grid; a check that runs past the
// next tick is followed by one check at once and the grid continues (no burst). `sleeper` is for tests.
rt::Task<void> update_check_loop(AppHandle app, PendingUpdateState pending,
                                 std::shared_ptr<Sleeper> sleeper = real_sleeper());

inline constexpr std::chrono::seconds kUpdateCheckPeriod{1800};
inline constexpr std::int64_t kFocusCheckMinGapSecs = 300;

}  // namespace kelvaro::app
