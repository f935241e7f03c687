#pragma once
// The program's launcher: starts the real timer actor, the input listener with its watchdog, the activity counter,
// the screenshot actor with the real screen capture and the application tracker on the application's runtime.
// The parts of the tracking half whose areas are not in this build yet do nothing here (see actors.cpp).
#include "lib/setup.hpp"

namespace kelvaro::lib {

class ProgramLauncher final : public Launcher {
 public:
  void start_timer(const app::AppHandle& app, const SharedObjects& shared,
                   timer::TimerCommandReceiver commands) override;
  Result<void> start_capture(const app::AppHandle& app, const SharedObjects& shared) override;
  void start_refreshers(const app::AppHandle& app, const SharedObjects& shared) override;
  Result<void> build_tray(const app::AppHandle& app) override;
  void apply_dock_icon_mode(const app::AppHandle& app, std::string_view mode) override;
  Result<void> apply_compact_mode(const app::AppHandle& app, bool compact) override;
  void start_reminders(const app::AppHandle& app) override;
};

}  // namespace kelvaro::lib
