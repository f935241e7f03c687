#pragma once
// The pages' commands that end the program, and the permission notices' "Open" buttons. Opening the auxiliary
// windows and the tray's status are the application's own (app/window_ops.hpp, app/tray.hpp): the tray calls them
// too, and the command table calls them directly.
#include <chrono>

#include "app/quit.hpp"
#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::commands {

// The bounded stop of a running session (when the timer exists), then exit with status 0.
rt::Task<void> stop_and_quit(app::AppHandle app, std::chrono::milliseconds limit = app::kStopBeforeExitWait);
rt::Task<Answer> cmd_stop_and_quit(Context ctx, NoArgs);

// Exit with status 0 at once; a running session is left to the next start's recovery.
Answer cmd_force_quit(const Context& ctx, const NoArgs&);

// This platform has no settings pane for either permission: both answer at once and change nothing.
inline Answer cmd_open_accessibility_settings(const Context&, const NoArgs&) {
  return json::OrderedJson(nullptr);
}
inline Answer cmd_open_screen_recording_settings(const Context&, const NoArgs&) {
  return json::OrderedJson(nullptr);
}

}  // namespace kelvaro::commands
