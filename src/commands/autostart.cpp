#include "commands/autostart.hpp"

#include "app/settings_manifest.hpp"

namespace kelvaro::commands {
namespace {

constexpr std::string_view kUnavailable = "login autostart is not available";

Answer switch_to(const app::AppHandle& app, bool enabled) {
  if (!app.autostart) return fail(std::string(kUnavailable));
  auto changed = enabled ? app.autostart->enable() : app.autostart->disable();
  if (!changed) return fail(changed.error().message);
  if (auto stored = app::set_autostart_enabled(app.data_dir, enabled); !stored) return fail(stored.error().message);
  return json::OrderedJson(nullptr);
}

}  // namespace

Answer cmd_autostart_enable(const Context& ctx, const NoArgs&) {
  return switch_to(ctx.app, true);
}

Answer cmd_autostart_disable(const Context& ctx, const NoArgs&) {
  return switch_to(ctx.app, false);
}

Answer cmd_autostart_is_enabled(const Context& ctx, const NoArgs&) {
  const app::AppHandle& app = ctx.app;
  if (!app.autostart) return fail(std::string(kUnavailable));
  auto enabled = app.autostart->is_enabled();
  if (!enabled) return fail(enabled.error().message);
  (void)app::set_autostart_enabled(app.data_dir, *enabled);
  return json::OrderedJson(*enabled);
}

}  // namespace kelvaro::commands
