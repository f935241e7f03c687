#pragma once
// The pages' consent commands (run as tasks, never on the UI thread). The gate itself (the consent window and what
// closing it means) is the application's: app/privacy.hpp.
#include <filesystem>

#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::commands {

// The consent file is read and written on the blocking pool.
[[nodiscard]] Answer cmd_is_privacy_accepted(const Context& ctx, const NoArgs&);
// Stores the consent, then runs the context's after-consent hook.
rt::Task<Answer> cmd_accept_privacy(Context ctx, NoArgs);
Answer cmd_decline_privacy(const Context& ctx, const NoArgs&);

// Stores the consent, then shows the main window and closes the consent window (in that order: the consent window's
// close handler reads the consent again). Blocking.
[[nodiscard]] Result<void> accept_privacy(const std::filesystem::path& data_dir, shell::Windows& windows);

}  // namespace kelvaro::commands
