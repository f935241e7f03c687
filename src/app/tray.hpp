#pragma once
// The tray icon "main" and its menu: start/stop the timer, add a note, show or hide the main window, open the
// report, About, Preferences and update windows, and quit. The handlers run on the UI thread and never wait:
// whatever needs the database, the timer's queue or a window opener runs in a task of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/desktop.hpp"
#include "timer/state.hpp"

namespace kelvaro::app {

// One item of the tray menu, addressed by its identifier on the tray icon.
struct TrayItemHandle {
  shell::Tray* tray = nullptr;
  std::string id;
  [[nodiscard]] Result<void> set_text(std::string_view text) const { return tray->set_item_text(id, text); }
  [[nodiscard]] Result<void> set_enabled(bool enabled) const { return tray->set_item_enabled(id, enabled); }
};

// Registered right after the tray is built. Only update_tray_status takes `last_status_mu`, for the whole of
// its tray change.
struct TrayState {
  TrayItemHandle timer_toggle;
  TrayItemHandle add_note;
  TrayItemHandle show;
  std::mutex last_status_mu;
  std::optional<std::pair<bool, std::string>> last_status;  // (timer item stops, tooltip) last applied
};

// The menu of the tray icon, top to bottom, as it is created.
std::vector<shell::TrayItem> tray_menu_items();

// Builds the tray icon with its menu and handlers.
using TrayBuilder = std::function<Result<shell::Tray*>(shell::TrayOptions)>;

// Builds the tray (tooltip "Kelvaro", the default window icon when there is one), registers the tray and
// `TrayState`, then refresh_tray_show_label. UI thread, once, from set-up; the builder's error is returned.
[[nodiscard]] Result<void> build_tray(const AppHandle& app, const TrayBuilder& builder,
                                      std::vector<std::uint8_t> icon_rgba);

// The show item reads "Hide Kelvaro" while the main window is visible and not minimized, else "Show Kelvaro".
// Nothing before the tray is built. Any thread.
void refresh_tray_show_label(const AppHandle& app);

// The menu handler (UI thread): acts on the chosen item's identifier.
void on_tray_menu(const AppHandle& app, const std::string& item_id);
// The icon handler (UI thread): a left click hides a focused, visible main window and brings any other to the front.
void on_tray_icon(const AppHandle& app, shell::TrayIconEvent event);

// How long Quit waits for the timer to confirm its Stop.
inline constexpr std::chrono::milliseconds kQuitStopWait{3000};

// Quit's task: when a session or a break runs, Stop (queued within `limit` even when the queue stays full), then at
// most `limit` for the confirmation of that Stop (one left by an earlier Stop does not count). Then exit 0.
rt::Task<void> tray_quit_task(AppHandle app, timer::TimerState timer, std::chrono::milliseconds limit = kQuitStopWait);

// The page's report of the timer state: tooltip "Kelvaro — {time_str}" while running, else "Kelvaro"; the timer
// item "Stop Timer" while running or on a break (it stops either), else "Start Timer"; the note item enabled while
// running. A status equal to the last one applied
// successfully changes nothing. Fails with the tray's text when the timer item's text or the tooltip cannot be set;
// the status is then not remembered, so the same report tries again.
[[nodiscard]] Result<void> update_tray_status(const AppHandle& app, bool is_running, std::string_view time_str);

}  // namespace kelvaro::app
