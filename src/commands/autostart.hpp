#pragma once
// Starting the program at login: the login-autostart entry is the truth, the client preference `autostart_enabled`
// follows it. Blocking (files): run on the blocking pool.
#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"

namespace kelvaro::commands {

// Switches the entry, then stores the preference. An entry failure leaves the preference as it was; a manifest
// failure is reported although the entry changed.
[[nodiscard]] Answer cmd_autostart_enable(const Context& ctx, const NoArgs&);
[[nodiscard]] Answer cmd_autostart_disable(const Context& ctx, const NoArgs&);
// Whether the entry is there; the preference is brought in line (a manifest failure is not reported).
[[nodiscard]] Answer cmd_autostart_is_enabled(const Context& ctx, const NoArgs&);

}  // namespace kelvaro::commands
