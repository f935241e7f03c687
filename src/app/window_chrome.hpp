#pragma once
// The title-bar choice: in a Wayland session the pages draw their own title bar and the main window has no
// decorations.
#include <optional>
#include <string_view>

namespace kelvaro::app {

// From the values of XDG_SESSION_TYPE and WAYLAND_DISPLAY (none: unset or not valid UTF-8). True when the session
// type, trimmed, is "wayland" in any ASCII case, or the Wayland display, trimmed, is not empty.
bool draws_own_titlebar_for(std::optional<std::string_view> session_type,
                            std::optional<std::string_view> wayland_display);

// The same from the process environment, read on every call. Any thread.
bool draws_own_titlebar();

}  // namespace kelvaro::app
