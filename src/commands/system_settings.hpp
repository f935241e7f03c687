#pragma once
// The permission notices' "Open" buttons. This platform has no settings pane for either permission: both answer
// at once and change nothing.
#include "app/app_handle.hpp"

namespace kelvaro::app {

inline void cmd_open_accessibility_settings(const AppHandle&) {}
inline void cmd_open_screen_recording_settings(const AppHandle&) {}

}  // namespace kelvaro::app
