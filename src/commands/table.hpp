#pragma once
// The pages' command table: one row per command (name, argument reader, body, and where the body runs: at once on
// the UI thread, or as a task on the runtime, the blocking ones on its blocking pool). Names are unique at compile
// time. Runs on the UI thread and never waits.
#include <string_view>
#include <vector>

#include "commands/context.hpp"
#include "platform/shell/commands.hpp"

namespace kelvaro::commands {

// Answers one invocation; false when the name is not one of the table's (the shell then rejects it as unknown).
bool dispatch(const Context& ctx, const shell::Invocation& call, const shell::Responder& reply);

// The names the table answers, in its order.
std::vector<std::string_view> command_names();

}  // namespace kelvaro::commands
