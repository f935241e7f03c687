#pragma once
// The pages' commands that end the program, and the permission notices' "Open" buttons. Opening the auxiliary
// windows and the tray's status are the application's own (app/window_ops.hpp, app/tray.hpp): the tray calls them
// too, and the command table calls them directly.
#include <chrono>

#include "app/app_handle.hpp"
#include "app/quit.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::commands {

// The bounded stop of a running session (when the timer exists), then exit with status 0.
rt::Task<void> cmd_stop_and_quit(app::AppHandle app, std::chrono::milliseconds limit = app::kStopBeforeExitWait);

// Exit with status 0 at once; a running session is left to the next start's recovery.
void cmd_force_quit(const app::AppHandle& app);

// This platform has no settings pane for either permission: both answer at once and change nothing.
inline void cmd_open_accessibility_settings(const app::AppHandle&) {}
inline void cmd_open_screen_recording_settings(const app::AppHandle&) {}

}  // namespace kelvaro::commands
