#pragma once
// The idle window's page commands: the three answers (keep the time, resume on a project, stop) and the page's
// "ready". Each answer first closes the idle window and gives the main window back (the injected
// `close_idle_and_enable_main`), then queues its TimerCommand without a time limit. They never write the session
// themselves. Run as tasks on the runtime; several may run at once.
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/runtime/runtime.hpp"
#include "timer/state.hpp"

namespace kelvaro::commands {

// The answer commands' failure: the timer's receiving end is gone ("channel closed").
using IdleCommandResult = tl::expected<void, std::string>;

struct IdleCommandContext {
  timer::TimerState state;
  // Emits "idle-active" false, closes the idle window as the program's own close (counters raised first),
  // re-enables and focuses the main window. Never fails.
  std::function<void()> close_idle_and_enable_main;
};

// Sends IdleWindowReady; touches no window.
rt::Task<IdleCommandResult> cmd_idle_window_ready(IdleCommandContext ctx);
// Closes the prompt, then sends KeepIdleTime.
rt::Task<IdleCommandResult> cmd_keep_idle_time(IdleCommandContext ctx);
// Closes the prompt, then sends Stop.
rt::Task<IdleCommandResult> cmd_stop_after_idle(IdleCommandContext ctx);
// The page's `projectId` (absent or null: none), else the project in CurrentProjectCell. Without either it closes
// the prompt, logs a Warn line and sends Stop, so the idle span is not left unanswered.
rt::Task<IdleCommandResult> cmd_resume_after_idle(IdleCommandContext ctx, std::optional<std::string> project_id);

}  // namespace kelvaro::commands
