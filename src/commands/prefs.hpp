#pragma once
// The preference commands: per-user key/value preferences in the database, the installation's client preferences in
// "settings.json", and the compact layout of the main window. Blocking (database, file): run on the blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/settings_manifest.hpp"
#include "commands/result.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::commands {

// The six client preferences the preferences page edits, all required.
struct UiPrefsPatch {
  bool always_on_top = false;
  bool notify_on_screenshot = true;
  bool notify_sound = true;
  bool notify_on_timer_toggle = true;
  app::DockIconMode dock_icon_mode = app::DockIconMode::DockAndMenuBar;
  app::ReminderPrefs reminders;
  bool operator==(const UiPrefsPatch&) const = default;
};

// Reads the page's `patch`. Fails with the reason ("missing field `{}`", an invalid type, a length or an unknown
// variant); other keys are ignored; inside `reminders` a missing key keeps its default.
[[nodiscard]] Result<UiPrefsPatch> ui_prefs_patch_from_json(const json::Json& j);

// The signed-in user's value for `key`; null when nobody is signed in or the pair was never written.
[[nodiscard]] CommandResult cmd_get_preference(const app::AppHandle& app, std::string_view key);
// Stores the pair for the signed-in user; "not logged in" when nobody is.
[[nodiscard]] CommandResult cmd_set_preference(const app::AppHandle& app, std::string_view key, std::string_view value);
[[nodiscard]] CommandResult cmd_get_client_prefs(const app::AppHandle& app);
// Stores the patch (one locked cycle of the manifest), then puts always-on-top and the dock mode into effect and
// emits "client-prefs-changed".
[[nodiscard]] CommandResult cmd_set_ui_prefs(const app::AppHandle& app, const UiPrefsPatch& patch);
// Stores `compact_mode`, then apply_compact_mode; its failure is the command's.
[[nodiscard]] CommandResult cmd_set_compact_mode(const app::AppHandle& app, bool compact);

}  // namespace kelvaro::commands
