#pragma once
// "settings.json": what belongs to the installation rather than to a user — client preferences, the active profile
// and the device id. Every accessor reads the file afresh; every writer goes through `modify`, which holds one
// process-wide lock across load, change and save so two writers never lose each other's keys.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::app {

enum class DockIconMode { DockAndMenuBar, MenuBarOnly, DockOnly };
std::string_view dock_icon_mode_text(DockIconMode mode);
[[nodiscard]] Result<DockIconMode> parse_dock_icon_mode(std::string_view text);

struct ReminderPrefs {
  bool enabled = false;
  std::uint16_t from_minutes = 540;
  std::uint16_t to_minutes = 1020;
  std::array<bool, 7> days{false, true, true, true, true, true, false};  // Sunday = 0
  std::uint32_t idle_threshold_minutes = 30;
  bool operator==(const ReminderPrefs&) const = default;
};

struct ClientPrefs {
  bool autostart_enabled = false;
  std::optional<std::uint32_t> privacy_accepted_version;
  bool always_on_top = false;
  bool notify_on_screenshot = true;
  bool notify_sound = true;
  bool notify_on_timer_toggle = true;
  DockIconMode dock_icon_mode = DockIconMode::DockAndMenuBar;
  ReminderPrefs reminders;
  bool compact_mode = false;
  bool operator==(const ClientPrefs&) const = default;
};

struct SettingsManifest {
  std::uint32_t version = 1;
  std::optional<std::int64_t> active_profile_id;
  std::optional<std::string> active_user_remote_id;
  std::optional<std::string> device_id;
  ClientPrefs client;
  bool operator==(const SettingsManifest&) const = default;
};

// JSON forms, keys in the order above. The same readers serve the file and the pages' patches.
json::OrderedJson to_json(const ReminderPrefs& r);
json::OrderedJson to_json(const ClientPrefs& c);
json::OrderedJson to_json(const SettingsManifest& m);
[[nodiscard]] Result<ReminderPrefs> reminder_prefs_from_json(const json::Json& j);
[[nodiscard]] Result<ClientPrefs> client_prefs_from_json(const json::Json& j);
[[nodiscard]] Result<SettingsManifest> manifest_from_json(const json::Json& j);
// Parses a whole file's text (strict: trailing text and a duplicate of a key read are errors); `version` 0 reads
// as 1.
[[nodiscard]] Result<SettingsManifest> parse_manifest(std::string_view text);
// The file's text: pretty-printed with two-space indentation, no newline at the end.
std::string serialize_manifest(const SettingsManifest& m);

std::filesystem::path manifest_path(const std::filesystem::path& data_dir);

// Reads the manifest: defaults when the file is missing; a read error's text when it exists but cannot be read as
// UTF-8 text; damaged content is re-read once, then set aside as settings.json.corrupt and replaced by defaults.
[[nodiscard]] Result<SettingsManifest> load_from_path(const std::filesystem::path& path);
// Writes the whole record atomically (temporary file beside it, fsync, rename) and sweeps old temporary files.
[[nodiscard]] Result<void> save_to_path(const std::filesystem::path& path, const SettingsManifest& manifest);

// The writer's cycle: load, set version 1, apply `change`, save — all under the save lock, which save_to_path takes
// too. `change` must not save the manifest itself.
[[nodiscard]] Result<void> modify(const std::filesystem::path& path,
                                  const std::function<void(SettingsManifest&)>& change);

// The installation's device id (data directory `data_dir`): the stored one, or a new UUID v4 saved under the
// writer lock (one that appeared meanwhile wins). The read or write error's text when the file cannot be used.
[[nodiscard]] Result<std::string> ensure_device_id(const std::filesystem::path& data_dir);

// True when a non-zero notice version is stored; the read error's text when the file cannot be read.
[[nodiscard]] Result<bool> get_privacy_accepted(const std::filesystem::path& data_dir);
[[nodiscard]] Result<ClientPrefs> get_client_prefs(const std::filesystem::path& data_dir);
[[nodiscard]] Result<void> set_autostart_enabled(const std::filesystem::path& data_dir, bool enabled);
// With a profile: its local id and server id; with none: both cleared.
struct ActiveProfile {
  std::int64_t id;
  std::string remote_id;
};
[[nodiscard]] Result<void> sync_active_profile(const std::filesystem::path& data_dir,
                                               const std::optional<ActiveProfile>& user);

}  // namespace kelvaro::app
