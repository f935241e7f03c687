#pragma once
// The pages' consent commands (run as tasks, never on the UI thread). The gate itself (the consent window and what
// closing it means) is the application's: app/privacy.hpp.
#include <filesystem>

#include "platform/base/result.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::commands {

[[nodiscard]] Result<bool> cmd_is_privacy_accepted(const std::filesystem::path& data_dir);
// Stores the consent, then shows the main window and closes the consent window (in that order: the consent window's
// close handler reads the consent again).
[[nodiscard]] Result<void> cmd_accept_privacy(const std::filesystem::path& data_dir, shell::Windows& windows);
void cmd_decline_privacy(shell::Lifecycle& lifecycle);

}  // namespace kelvaro::commands
