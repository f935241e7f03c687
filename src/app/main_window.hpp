#pragma once
// The main window "main" and the window-event hook. Closing the main window never ends the program (except
// before the database is open): it hides to the tray, or, with data still unsent or a session running, the page
// is told and decides.
#include <functional>

#include "app/app_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/windows.hpp"

namespace kelvaro::app {

// Shows, unminimizes and focuses the main window (results ignored), then refresh_tray_show_label. Any thread.
void show_main_window(const AppHandle& app);

// A second start of the program (UI thread): shows the main window as above once consent is on record; before that
// it presents the consent window instead (opening it when it is missing), and a consent that cannot be read counts
// as none.
void on_second_start(const AppHandle& app);

// The update check run when the main window gains the focus (it decides itself whether a check is due).
using FocusUpdateCheck = std::function<rt::Task<void>(AppHandle)>;

// The window-event hook (UI thread, never waits). Acts on: main close requested (kept open, then
// check_close_requested in a task); main focused (`focus_check` in a task); idle destroyed
// (reenable_main_after_idle, then a Stop when the window went without an answer and no session is counted);
// privacy close requested (exit 0 unless consent is stored). Everything else is ignored.
void on_window_event(const AppHandle& app, shell::WindowEvent& event, const FocusUpdateCheck& focus_check = {});

// The close handling of the main window: without a pool, exit 0. Otherwise sends "close-requested-with-unsynced"
// {unsynced_count, timer_running}; with nothing pending and no session also "hid-to-tray", hides the window and
// refreshes the tray. In compact mode with something to decide, the window first returns to its normal layout.
rt::Task<void> check_close_requested(AppHandle app);

}  // namespace kelvaro::app
