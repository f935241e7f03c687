#pragma once
// The foreground-window query on X11, shared by the in-process sample source and kelvaro-helper. It speaks the X
// protocol through xcb, which reports a lost or refused connection as an error value (never exits the process).
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

struct xcb_connection_t;

namespace kelvaro::app_tracker {

// The result of one foreground-window query: the application name (the class part of WM_CLASS) and the title
// (_NET_WM_NAME).
struct ActiveWindow {
  std::string app_name;
  std::string title;
  bool operator==(const ActiveWindow&) const = default;
};

// The longest texts a query returns, in bytes. Titles can be far longer (a page title, a file name); what is kept
// is well beyond what an upload sends, and every character escaped in a helper answer (six bytes each) still fits
// the answer line the main program accepts.
inline constexpr std::size_t kMaxWindowTitleBytes = 8192;
inline constexpr std::size_t kMaxAppNameBytes = 1024;

// The window with both texts cut to those lengths at a character boundary.
ActiveWindow bounded(ActiveWindow window);

// Queries the active window over an open connection: the root's _NET_ACTIVE_WINDOW, then that window's
// _NET_WM_PID, geometry and position, _NET_WM_NAME and WM_CLASS, and the process's executable. Fails when there is
// no active window, a request fails, a property has an unexpected format, or the connection is broken. The texts
// come back `bounded`.
// `screen` is the screen number xcb_connect reported. Any thread that owns the connection may call.
[[nodiscard]] Result<ActiveWindow> query_active_window(xcb_connection_t* connection, int screen);

// Opens a connection to the display named by DISPLAY, queries, and closes it again.
[[nodiscard]] Result<ActiveWindow> query_active_window();

// The application name of a WM_CLASS value: split at NUL, empty pieces dropped, the last piece; empty when the
// value is not valid UTF-8 or holds no piece.
std::string app_name_from_wm_class(std::string_view value);

}  // namespace kelvaro::app_tracker
