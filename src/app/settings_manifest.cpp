#include "app/settings_manifest.hpp"

#include "platform/base/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/private_fs.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::app {

namespace {

constexpr std::string_view kSettingsManifestLog = "kelvaro_lib::app::settings_manifest";

// The save lock: serialises every save, and is held across a writer's whole load-change-save cycle, so that no save
// (cycle or direct) can land between a cycle's load and its save and be overwritten by it.
std::mutex g_save_lock;
std::atomic<std::uint64_t> g_save_seq{0};

using Json = json::Json;

// The manifest's wording of the json field readers. A key given twice fails its type test, like any value that is
// not the one wanted.
std::string manifest_text(const json::FieldFault& f) {
  using K = json::FieldFault::Kind;
  if (f.kind == K::Missing) return fmt::format("missing field `{}`", f.key);
  if (f.kind == K::OutOfRange && f.is_unsigned() && !f.is_negative()) {
    return fmt::format("value of `{}` out of range", f.key);
  }
  const std::string_view expected = f.type == "string" ? (f.nullable ? "a string or null" : "a string")
                                    : f.type == "bool" ? "a boolean"
                                    : f.is_signed()    ? "an integer or null"
                                                       : "a non-negative integer";
  return fmt::format("invalid type for `{}`: expected {}", f.key, expected);
}

// A missing key keeps the default; null only where the field is optional.
const json::Wording kWording{.text = manifest_text, .null_is_missing = false};

}  // namespace

std::string_view dock_icon_mode_text(DockIconMode mode) {
  switch (mode) {
    case DockIconMode::MenuBarOnly:
      return "menu_bar_only";
    case DockIconMode::DockOnly:
      return "dock_only";
    case DockIconMode::DockAndMenuBar:
      break;
  }
  return "dock_and_menu_bar";
}

Result<DockIconMode> parse_dock_icon_mode(std::string_view text) {
  if (text == "dock_and_menu_bar") return DockIconMode::DockAndMenuBar;
  if (text == "menu_bar_only") return DockIconMode::MenuBarOnly;
  if (text == "dock_only") return DockIconMode::DockOnly;
  return fail(
      fmt::format("unknown variant `{}`, expected one of `dock_and_menu_bar`, `menu_bar_only`, `dock_only`", text));
}

json::OrderedJson to_json(const ReminderPrefs& r) {
  json::OrderedJson j;
  j["enabled"] = r.enabled;
  j["from_minutes"] = r.from_minutes;
  j["to_minutes"] = r.to_minutes;
  j["days"] = json::OrderedJson::array();
  for (bool d : r.days) j["days"].push_back(d);
  j["idle_threshold_minutes"] = r.idle_threshold_minutes;
  return j;
}

json::OrderedJson to_json(const ClientPrefs& c) {
  json::OrderedJson j;
  j["autostart_enabled"] = c.autostart_enabled;
  j["privacy_accepted_version"] =
      c.privacy_accepted_version ? json::OrderedJson(*c.privacy_accepted_version) : json::OrderedJson(nullptr);
  j["always_on_top"] = c.always_on_top;
  j["notify_on_screenshot"] = c.notify_on_screenshot;
  j["notify_sound"] = c.notify_sound;
  j["notify_on_timer_toggle"] = c.notify_on_timer_toggle;
  j["dock_icon_mode"] = std::string(dock_icon_mode_text(c.dock_icon_mode));
  j["reminders"] = to_json(c.reminders);
  j["compact_mode"] = c.compact_mode;
  return j;
}

json::OrderedJson to_json(const SettingsManifest& m) {
  json::OrderedJson j;
  j["version"] = m.version;
  j["active_profile_id"] = m.active_profile_id ? json::OrderedJson(*m.active_profile_id) : json::OrderedJson(nullptr);
  j["active_user_remote_id"] =
      m.active_user_remote_id ? json::OrderedJson(*m.active_user_remote_id) : json::OrderedJson(nullptr);
  j["device_id"] = m.device_id ? json::OrderedJson(*m.device_id) : json::OrderedJson(nullptr);
  j["client"] = to_json(m.client);
  return j;
}

Result<ReminderPrefs> reminder_prefs_from_json(const Json& j) {
  if (!j.is_object()) return fail("invalid type for `reminders`: expected an object");
  ReminderPrefs r;
  if (auto ok = json::read_into(j, "enabled", r.enabled, kWording); !ok) return fail(ok.error());
  if (auto ok = json::read_into(j, "from_minutes", r.from_minutes, kWording); !ok) return fail(ok.error());
  if (auto ok = json::read_into(j, "to_minutes", r.to_minutes, kWording); !ok) return fail(ok.error());
  if (auto it = j.find("days"); it != j.end()) {
    if (!it->is_array()) return fail("invalid type for `days`: expected an array of 7 booleans");
    if (it->size() != 7) return fail(fmt::format("invalid length {} for `days`, expected 7", it->size()));
    for (std::size_t i = 0; i < 7; ++i) {
      if (!(*it)[i].is_boolean()) return fail("invalid type in `days`: expected a boolean");
      r.days[i] = (*it)[i].get<bool>();
    }
  }
  if (auto ok = json::read_into(j, "idle_threshold_minutes", r.idle_threshold_minutes, kWording); !ok)
    return fail(ok.error());
  return r;
}

Result<ClientPrefs> client_prefs_from_json(const Json& j) {
  if (!j.is_object()) return fail("invalid type for `client`: expected an object");
  ClientPrefs c;
  if (auto ok = json::read_into(j, "autostart_enabled", c.autostart_enabled, kWording); !ok) return fail(ok.error());
  if (auto ok = json::read_into(j, "privacy_accepted_version", c.privacy_accepted_version, kWording); !ok)
    return fail(ok.error());
  if (auto ok = json::read_into(j, "always_on_top", c.always_on_top, kWording); !ok) return fail(ok.error());
  if (auto ok = json::read_into(j, "notify_on_screenshot", c.notify_on_screenshot, kWording); !ok)
    return fail(ok.error());
  if (auto ok = json::read_into(j, "notify_sound", c.notify_sound, kWording); !ok) return fail(ok.error());
  if (auto ok = json::read_into(j, "notify_on_timer_toggle", c.notify_on_timer_toggle, kWording); !ok)
    return fail(ok.error());
  if (auto it = j.find("dock_icon_mode"); it != j.end()) {
    auto text = json::as<std::string>(*it, "dock_icon_mode", kWording);
    if (!text) return fail(text.error());
    auto mode = parse_dock_icon_mode(*text);
    if (!mode) return tl::unexpected(mode.error());
    c.dock_icon_mode = *mode;
  }
  if (auto it = j.find("reminders"); it != j.end()) {
    auto r = reminder_prefs_from_json(*it);
    if (!r) return tl::unexpected(r.error());
    c.reminders = *r;
  }
  if (auto ok = json::read_into(j, "compact_mode", c.compact_mode, kWording); !ok) return fail(ok.error());
  return c;
}

Result<SettingsManifest> manifest_from_json(const Json& j) {
  if (!j.is_object()) return fail("invalid type: expected a settings object");
  SettingsManifest m;
  auto version = json::req<std::uint32_t>(j, "version", kWording);
  if (!version) return fail(version.error());
  m.version = *version;
  if (auto ok = json::read_into(j, "active_profile_id", m.active_profile_id, kWording); !ok) return fail(ok.error());
  if (auto ok = json::read_into(j, "active_user_remote_id", m.active_user_remote_id, kWording); !ok)
    return fail(ok.error());
  if (auto ok = json::read_into(j, "device_id", m.device_id, kWording); !ok) return fail(ok.error());
  if (auto it = j.find("client"); it != j.end()) {
    auto c = client_prefs_from_json(*it);
    if (!c) return tl::unexpected(c.error());
    m.client = *c;
  }
  return m;
}

Result<SettingsManifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return tl::unexpected(parsed.error());
  auto m = manifest_from_json(*parsed);
  if (m && m->version == 0) m->version = 1;
  return m;
}

std::string serialize_manifest(const SettingsManifest& m) {
  return to_json(m).dump(2);
}

std::filesystem::path manifest_path(const std::filesystem::path& data_dir) {
  return data_dir / "settings.json";
}

namespace {

enum class ReadOutcome { Ok, Missing, Failed };

ReadOutcome read_text(const std::filesystem::path& path, std::string& out, std::string& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    err = os_error_text(errno);
    return ReadOutcome::Failed;
  }
  out.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = os_error_text(errno);
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(out)) {
    err = "stream did not contain valid UTF-8";
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Ok;
}

// settings.json → settings.<replacement> (the extension replaced).
std::filesystem::path with_extension(const std::filesystem::path& path, const std::string& ext) {
  auto p = path;
  p.replace_extension(ext);
  return p;
}

}  // namespace

Result<SettingsManifest> load_from_path(const std::filesystem::path& path) {
  std::string text;
  std::string err;
  switch (read_text(path, text, err)) {
    case ReadOutcome::Missing:
      return SettingsManifest{};
    case ReadOutcome::Failed:
      return fail(err);
    case ReadOutcome::Ok:
      break;
  }
  auto first = parse_manifest(text);
  if (first) return first;

  // A writer may have replaced the file between our open and read; one more look before we give up on it.
  std::string again;
  if (read_text(path, again, err) == ReadOutcome::Ok) {
    if (auto second = parse_manifest(again)) {
      log::warn(kSettingsManifestLog,
                "[settings] settings.json read back empty or partial ({}), but re-reading it parsed — keeping it",
                first.error().message);
      return second;
    }
  }
  const auto corrupt = with_extension(path, ".json.corrupt");
  std::error_code ec;
  std::filesystem::rename(path, corrupt, ec);
  if (!ec) {
    log::error(kSettingsManifestLog, "[settings] settings.json was unreadable ({}); moved to {} and reset to defaults",
               first.error().message, corrupt.string());
  } else {
    log::error(kSettingsManifestLog,
               "[settings] settings.json is unreadable ({}); could not quarantine to {}: {} — resetting to defaults",
               first.error().message, corrupt.string(), os_error_text(ec.value()));
  }
  return SettingsManifest{};
}

namespace {

// The save proper; the caller holds g_save_lock.
Result<void> save_locked(const std::filesystem::path& path, const SettingsManifest& manifest) {
  std::error_code ec;
  if (path.has_parent_path()) {
    if (auto made = private_fs::create_dirs(path.parent_path()); !made) return fail(made.error());
  }
  const std::string text = serialize_manifest(manifest);
  const std::uint64_t seq = g_save_seq.fetch_add(1);
  const auto tmp = with_extension(path, fmt::format(".{}.{}.tmp", ::getpid(), seq));

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  ::close(fd);

  Result<void> result;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    result = fail(os_error_text(ec.value()));
  }

  // Sweep temporary files that earlier saves (of any process) left behind an hour or more ago.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = path.stem().string() + ".";
  const auto now = std::filesystem::file_time_type::clock::now();
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
      continue;
    }
    std::error_code tec;
    const auto mtime = std::filesystem::last_write_time(it->path(), tec);
    if (tec || mtime > now) continue;
    if (now - mtime >= std::chrono::seconds(3600)) std::filesystem::remove(it->path(), tec);
  }
  return result;
}

}  // namespace

Result<void> save_to_path(const std::filesystem::path& path, const SettingsManifest& manifest) {
  std::lock_guard lock(g_save_lock);
  return save_locked(path, manifest);
}

Result<void> modify(const std::filesystem::path& path, const std::function<void(SettingsManifest&)>& change) {
  std::lock_guard lock(g_save_lock);
  auto m = load_from_path(path);
  if (!m) return tl::unexpected(m.error());
  m->version = 1;
  change(*m);
  return save_locked(path, *m);
}

Result<std::string> ensure_device_id(const std::filesystem::path& data_dir) {
  const auto path = manifest_path(data_dir);
  auto manifest = load_from_path(path);
  if (!manifest) return fail(manifest.error());
  if (manifest->device_id) return *manifest->device_id;
  std::string id = uuid::new_v4();
  // Under the manifest's writer lock: a device id that appeared meanwhile wins.
  auto saved = modify(path, [&](SettingsManifest& m) {
    if (!m.device_id) m.device_id = id;
    id = *m.device_id;
  });
  if (!saved) return fail(saved.error());
  return id;
}

Result<bool> get_privacy_accepted(const std::filesystem::path& data_dir) {
  auto m = load_from_path(manifest_path(data_dir));
  if (!m) return tl::unexpected(m.error());
  return m->client.privacy_accepted_version.value_or(0) != 0;
}

Result<ClientPrefs> get_client_prefs(const std::filesystem::path& data_dir) {
  auto m = load_from_path(manifest_path(data_dir));
  if (!m) return tl::unexpected(m.error());
  return m->client;
}

Result<void> set_autostart_enabled(const std::filesystem::path& data_dir, bool enabled) {
  return modify(manifest_path(data_dir), [&](SettingsManifest& m) { m.client.autostart_enabled = enabled; });
}

Result<void> sync_active_profile(const std::filesystem::path& data_dir, const std::optional<ActiveProfile>& user) {
  return modify(manifest_path(data_dir), [&](SettingsManifest& m) {
    if (user) {
      m.active_profile_id = user->id;
      m.active_user_remote_id = user->remote_id;
    } else {
      m.active_profile_id.reset();
      m.active_user_remote_id.reset();
    }
  });
}

}  // namespace kelvaro::app
