#include "commands/autostart.hpp"

#include "app/settings_manifest.hpp"

namespace kelvaro::commands {
namespace {

constexpr std::string_view kUnavailable = "login autostart is not available";

CommandResult switch_to(const app::AppHandle& app, bool enabled) {
  if (!app.autostart) return tl::unexpected(std::string(kUnavailable));
  auto changed = enabled ? app.autostart->enable() : app.autostart->disable();
  if (!changed) return tl::unexpected(changed.error().message);
  if (auto stored = app::set_autostart_enabled(app.data_dir, enabled); !stored)
    return tl::unexpected(stored.error().message);
  return json::OrderedJson(nullptr);
}

}  // namespace

CommandResult cmd_autostart_enable(const app::AppHandle& app) {
  return switch_to(app, true);
}

CommandResult cmd_autostart_disable(const app::AppHandle& app) {
  return switch_to(app, false);
}

CommandResult cmd_autostart_is_enabled(const app::AppHandle& app) {
  if (!app.autostart) return tl::unexpected(std::string(kUnavailable));
  auto enabled = app.autostart->is_enabled();
  if (!enabled) return tl::unexpected(enabled.error().message);
  (void)app::set_autostart_enabled(app.data_dir, *enabled);
  return json::OrderedJson(*enabled);
}

}  // namespace kelvaro::commands
