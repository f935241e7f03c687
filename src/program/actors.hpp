#pragma once
// The program's launcher: starts the real actors and tasks of the tracking half (the timer, the input listener with
// its watchdog, the activity counter, the screenshot actor with the real screen capture, the application tracker, the
// sync engine, the realtime socket and the heartbeat, the refreshers, the reminders) on the application's runtime,
// and builds the tray.
#include <cstdint>
#include <optional>
#include <vector>

#include "app/tray.hpp"
#include "program/setup.hpp"

namespace kelvaro::program {

class ProgramLauncher final : public Launcher {
 public:
  // `tray_builder` builds the tray icon (the shell's); `icon_rgba` is the default window icon (empty: none).
  ProgramLauncher(app::TrayBuilder tray_builder, std::vector<std::uint8_t> icon_rgba)
      : tray_builder_(std::move(tray_builder)), icon_rgba_(std::move(icon_rgba)) {}
  void start_timer(const app::AppHandle& app, const SharedObjects& shared,
                   timer::TimerCommandReceiver commands) override;
  [[nodiscard]] Result<void> start_capture(const app::AppHandle& app, const SharedObjects& shared) override;
  void start_presence(const app::AppHandle& app, const SharedObjects& shared) override;
  void start_sync(const app::AppHandle& app, const SharedObjects& shared,
                  const app::OnlineStatusCache& online) override;
  void start_refreshers(const app::AppHandle& app, const SharedObjects& shared) override;
  [[nodiscard]] Result<void> build_tray(const app::AppHandle& app) override;
  void apply_dock_icon_mode(const app::AppHandle& app, std::string_view mode) override;
  [[nodiscard]] Result<void> apply_compact_mode(const app::AppHandle& app, bool compact) override;
  void start_reminders(const app::AppHandle& app, const SharedObjects& shared) override;

 private:
  // The program's API root, looked up the first time an actor needs it (the launcher runs on the UI thread only).
  const Result<api::ApiRoot>& server_root(const app::AppHandle& app);

  std::optional<Result<api::ApiRoot>> root_;
  app::TrayBuilder tray_builder_;
  std::vector<std::uint8_t> icon_rgba_;
};

}  // namespace kelvaro::program
