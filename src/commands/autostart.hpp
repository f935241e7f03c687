#pragma once
// Starting the program at login: the login-autostart entry is the truth, the client preference `autostart_enabled`
// follows it. Blocking (files): run on the blocking pool.
#include "app/app_handle.hpp"
#include "commands/result.hpp"

namespace kelvaro::commands {

// Switches the entry, then stores the preference. An entry failure leaves the preference as it was; a manifest
// failure is reported although the entry changed.
[[nodiscard]] CommandResult cmd_autostart_enable(const app::AppHandle& app);
[[nodiscard]] CommandResult cmd_autostart_disable(const app::AppHandle& app);
// Whether the entry is there; the preference is brought in line (a manifest failure is not reported).
[[nodiscard]] CommandResult cmd_autostart_is_enabled(const app::AppHandle& app);

}  // namespace kelvaro::commands
