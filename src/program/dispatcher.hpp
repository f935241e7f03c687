#pragma once
// The pages' command dispatcher and the window-event hook of the program. Both run on the UI thread and never wait:
// every command but `cmd_draws_own_titlebar` runs as a task on the runtime, and so does every window-event body
// that needs the database or a file. The commands are the rows of one table (commands/table.cpp); the dispatcher
// hands them the program's context.
#include "platform/shell/commands.hpp"
#include "platform/shell/windows.hpp"
#include "program/setup.hpp"

namespace kelvaro::program {

// Whether the pages draw their own title bar (Wayland sessions).
bool draws_own_titlebar();

// Answers one invocation; false when the name is not one of the program's commands (the shell then rejects it as
// unknown).
bool dispatch(const Program& program, const shell::Invocation& call, const shell::Responder& reply);

void on_window_event(const Program& program, shell::WindowEvent& event);

}  // namespace kelvaro::program
