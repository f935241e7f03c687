#pragma once
// The idle window's page commands: the three answers (keep the time, resume on a project, stop) and the page's
// "ready". Each answer first closes the idle window and gives the main window back
// (app::close_idle_and_enable_main), then queues its TimerCommand without a time limit. They never write the
// session themselves. Before the timer exists they answer kNotReadyText. Run as tasks on the runtime; several may run
// at once.
#include <optional>
#include <string>

#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::commands {

// Sends IdleWindowReady; touches no window.
rt::Task<Answer> cmd_idle_window_ready(Context ctx, NoArgs);
// Closes the prompt, then sends KeepIdleTime.
rt::Task<Answer> cmd_keep_idle_time(Context ctx, NoArgs);
// Closes the prompt, then sends Stop.
rt::Task<Answer> cmd_stop_after_idle(Context ctx, NoArgs);
// The page's `projectId` (absent or null: none), else the project in CurrentProjectCell. Without either it closes
// the prompt, logs a Warn line and sends Stop, so the idle span is not left unanswered.
rt::Task<Answer> cmd_resume_after_idle(Context ctx, std::optional<std::string> project_id);

}  // namespace kelvaro::commands
