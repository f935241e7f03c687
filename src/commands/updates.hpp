#pragma once
// The update commands: ask the feed now, tell what the background checks found, and download, verify and install
// the offered release, then restart. Run as tasks; the feed and the download go to the blocking pool.
#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::commands {

// What a second install is told while one runs.
inline constexpr std::string_view kInstallRunningText = "An update is already being downloaded and installed.";

// {"currentVersion", "updateAvailable", "newVersion"}; the updater's error text on failure. Changes no state.
rt::Task<Answer> cmd_check_for_updates(Context ctx, NoArgs);

// The version the background checks found (null before any found one).
Answer cmd_get_pending_update(const Context& ctx, const NoArgs&);

// Checks again; with nothing offered answers null. Otherwise downloads with one "update-progress" event per chunk,
// installs (only after the signature verified), stops and stores a running session within the quit's bound, and
// restarts. A failure is reported ("Update install failed: {}") and answered with the updater's text; the program
// keeps running. One install at a time: a call while another runs is refused with kInstallRunningText.
rt::Task<Answer> cmd_download_and_install(Context ctx, NoArgs);

}  // namespace kelvaro::commands
