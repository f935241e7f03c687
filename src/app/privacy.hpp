#pragma once
// The privacy consent gate: until the user accepts the notice on this installation the main window stays hidden and
// the consent window is shown; declining, or closing that window without accepting, ends the program.
#include <filesystem>

#include "platform/base/result.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::app {

// The version of the notice this build stores on acceptance.
inline constexpr std::uint32_t kPrivacyPolicyVersion = 1;

// Shows the consent window, creating it when it does not exist yet. UI thread (set-up).
[[nodiscard]] Result<void> open_privacy_window(shell::Windows& windows);

// The consent window was closed by other means than accepting: without consent on record the program ends (a
// consent that cannot be read counts as none).
void on_privacy_window_closed(const std::filesystem::path& data_dir, shell::Lifecycle& lifecycle);

}  // namespace kelvaro::app
