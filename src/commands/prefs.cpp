#include "commands/prefs.hpp"

#include <fmt/format.h>

#include "app/window_ops.hpp"
#include "db/models/preferences.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::commands {
namespace {

constexpr std::string_view kPrefsLog = "kelvaro_lib::app::commands";
constexpr std::string_view kNotLoggedIn = "not logged in";

Result<bool> required_bool(const json::Json& j, std::string_view key) {
  const auto it = j.find(key);
  if (it == j.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_boolean()) return fail(fmt::format("invalid type for `{}`: expected a boolean", key));
  return it->get<bool>();
}

}  // namespace

Result<UiPrefsPatch> ui_prefs_patch_from_json(const json::Json& j) {
  if (!j.is_object()) return fail("invalid type: expected an object");
  UiPrefsPatch p;
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"always_on_top", &p.always_on_top},
                            {"notify_on_screenshot", &p.notify_on_screenshot},
                            {"notify_sound", &p.notify_sound},
                            {"notify_on_timer_toggle", &p.notify_on_timer_toggle}}) {
    auto v = required_bool(j, key);
    if (!v) return tl::unexpected(v.error());
    *field = *v;
  }
  const auto mode = j.find("dock_icon_mode");
  if (mode == j.end()) return fail("missing field `dock_icon_mode`");
  if (!mode->is_string()) return fail("invalid type for `dock_icon_mode`: expected a string");
  auto parsed = app::parse_dock_icon_mode(mode->get<std::string>());
  if (!parsed) return tl::unexpected(parsed.error());
  p.dock_icon_mode = *parsed;
  const auto reminders = j.find("reminders");
  if (reminders == j.end()) return fail("missing field `reminders`");
  auto r = app::reminder_prefs_from_json(*reminders);
  if (!r) return tl::unexpected(r.error());
  p.reminders = *r;
  return p;
}

Answer cmd_get_preference(const Context& ctx, const std::string& key) {
  auto pool = ctx.app.registry->pool.get();
  if (!pool) return json::OrderedJson(nullptr);
  auto user = db::User::get_current(*pool);
  if (!user) return tl::unexpected(user.error().message);
  if (!*user) return json::OrderedJson(nullptr);
  auto value = db::get_preference(*pool, (*user)->id, key);
  if (!value) return tl::unexpected(value.error().message);
  if (!*value) return json::OrderedJson(nullptr);
  return json::OrderedJson(**value);
}

Answer cmd_set_preference(const Context& ctx, const std::pair<std::string, std::string>& key_value) {
  const auto& [key, value] = key_value;
  auto pool = ctx.app.registry->pool.get();
  if (!pool) return tl::unexpected(std::string(kNotLoggedIn));
  auto user = db::User::get_current(*pool);
  if (!user) return tl::unexpected(user.error().message);
  if (!*user) return tl::unexpected(std::string(kNotLoggedIn));
  return done(db::set_preference(*pool, (*user)->id, key, value));
}

Answer cmd_get_client_prefs(const Context& ctx, const NoArgs&) {
  auto prefs = app::get_client_prefs(ctx.app.data_dir);
  if (!prefs) return tl::unexpected(prefs.error().message);
  return to_json(*prefs);
}

Answer cmd_set_ui_prefs(const Context& ctx, const UiPrefsPatch& patch) {
  const app::AppHandle& app = ctx.app;
  auto saved = app::modify(app::manifest_path(app.data_dir), [&](app::SettingsManifest& m) {
    m.client.always_on_top = patch.always_on_top;
    m.client.notify_on_screenshot = patch.notify_on_screenshot;
    m.client.notify_sound = patch.notify_sound;
    m.client.notify_on_timer_toggle = patch.notify_on_timer_toggle;
    m.client.dock_icon_mode = patch.dock_icon_mode;
    m.client.reminders = patch.reminders;
  });
  if (!saved) return tl::unexpected(saved.error().message);
  if (app.windows->exists("main")) {
    if (auto r = app.windows->set_always_on_top("main", patch.always_on_top); !r)
      log::warn(kPrefsLog, "[prefs] set_always_on_top failed: {}", r.error().message);
  }
  apply_dock_icon_mode(app, patch.dock_icon_mode);
  (void)app.events->emit_all("client-prefs-changed", nullptr);
  return json::OrderedJson(nullptr);
}

Answer cmd_set_compact_mode(const Context& ctx, const bool& compact) {
  const app::AppHandle& app = ctx.app;
  auto saved =
      app::modify(app::manifest_path(app.data_dir), [&](app::SettingsManifest& m) { m.client.compact_mode = compact; });
  if (!saved) return tl::unexpected(saved.error().message);
  return done(apply_compact_mode(app, compact));
}

}  // namespace kelvaro::commands
