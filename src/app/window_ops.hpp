#pragma once
// Window helpers of the command layer that the shell's handlers call as well: the idle window's hand-back of the
// main window, the compact and normal layouts, the tray icon's visibility, and the auxiliary windows that open or
// come forward (report, About, Preferences, update check, notes). Each takes the application handle; window and
// tray operations are requests the UI thread carries out, so call these from tasks (the UI thread only where noted).
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/settings_manifest.hpp"
#include "platform/base/result.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::app {

// Main-window layouts (logical pixels).
inline constexpr shell::Size kCompactSize{320, 132};
inline constexpr shell::Size kNormalSize{410, 580};
inline constexpr shell::Size kNormalMinSize{300, 300};

// Tells the main page no idle window is active, enables the main window again and restores its always-on-top state
// (on when `always_on_top` or `compact_mode` is stored; off otherwise or when the preferences cannot be read).
// Errors are ignored.
void reenable_main_after_idle(const AppHandle& app);

// Closes the idle window as the program's own close (so its destruction sends no Stop fallback), then
// reenable_main_after_idle and focuses the main window. Errors are ignored.
void close_idle_and_enable_main(const AppHandle& app);

// Compact (320 x 132, fixed, on top) or normal layout (410 x 580 within 300 x 300 .. 410 x 580, resizable, on top as
// stored) of the main window, then "compact-mode-changed". Fails with the text of the first failing size request;
// a missing main window is success (nothing changes, no event).
[[nodiscard]] Result<void> apply_compact_mode(const AppHandle& app, bool compact);

// Shows the tray icon unless the mode is "dock_only"; without a tray icon nothing happens. A failure is logged.
void apply_dock_icon_mode(const AppHandle& app, DockIconMode mode);

// An auxiliary window: one label, the page address that selects its screen, title and content size.
struct AuxWindow {
  std::string label;
  std::string path;
  std::string title;
  shell::Size size;
};

// Shows and focuses the window when it exists; otherwise logs "[window] creating '{label}' webview" at `log_target`,
// builds it (not resizable, centred) and focuses it. Only the build can fail; its text is the error.
[[nodiscard]] Result<void> open_or_focus_window(const AppHandle& app, const AuxWindow& window,
                                                std::string_view log_target);

AuxWindow report_window();
AuxWindow about_window();  // "/about?version=" and this build's version
AuxWindow preferences_window();
AuxWindow check_updates_window();

[[nodiscard]] Result<void> open_report_window(const AppHandle& app);
[[nodiscard]] Result<void> open_about_window(const AppHandle& app);
[[nodiscard]] Result<void> open_preferences_window(const AppHandle& app);
[[nodiscard]] Result<void> open_check_updates_window(const AppHandle& app);

// The notes window for `project_id` (route "/notes?project_id=" and the id, percent-encoded). When it is open: a
// page already on that project is kept, any other is pointed at the route; then shown and focused. Otherwise built
// (460 x 330, not resizable, centred) and focused. Only the build can fail.
[[nodiscard]] Result<void> open_notes_window(const AppHandle& app, std::string_view project_id);

}  // namespace kelvaro::app
