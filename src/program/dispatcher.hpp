#pragma once
// The pages' command dispatcher and the window-event hook of the program. Both run on the UI thread and never wait:
// every command but `cmd_draws_own_titlebar` runs as a task on the runtime, and so does every window-event body
// that needs the database or a file. The commands are the rows of one table (dispatcher.cpp): name, argument
// reader, handler, and where the handler runs.
#include "platform/shell/commands.hpp"
#include "platform/shell/windows.hpp"
#include "program/setup.hpp"

namespace kelvaro::lib {

// The texts a command gets when the page's arguments do not fit it (checked before the body runs): an absent key,
// and a value of another JSON type (`given`: "number", "null", ...; `expected`: "a string", ...).
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view given,
                                  std::string_view expected);

// Whether the pages draw their own title bar (Wayland sessions).
bool draws_own_titlebar();

// Answers one invocation; false when the name is not one of the program's commands (the shell then rejects it as
// unknown).
bool dispatch(const Program& program, const shell::Invocation& call, const shell::Responder& reply);

void on_window_event(const Program& program, shell::WindowEvent& event);

}  // namespace kelvaro::lib
