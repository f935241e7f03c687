#pragma once
// The preference commands: per-user key/value preferences in the database, the installation's client preferences in
// "settings.json", and the compact layout of the main window. Blocking (database, file): run on the blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include <utility>

#include "app/settings_manifest.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::commands {

struct NoArgs;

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
[[nodiscard]] Answer cmd_get_preference(const Context& ctx, const std::string& key);
// Stores the pair for the signed-in user; "not logged in" when nobody is.
[[nodiscard]] Answer cmd_set_preference(const Context& ctx, const std::pair<std::string, std::string>& key_value);
[[nodiscard]] Answer cmd_get_client_prefs(const Context& ctx, const NoArgs&);
// Stores the patch (one locked cycle of the manifest), then puts always-on-top and the dock mode into effect and
// emits "client-prefs-changed".
[[nodiscard]] Answer cmd_set_ui_prefs(const Context& ctx, const UiPrefsPatch& patch);
// Stores `compact_mode`, then apply_compact_mode; its failure is the command's.
[[nodiscard]] Answer cmd_set_compact_mode(const Context& ctx, const bool& compact);

}  // namespace kelvaro::commands
