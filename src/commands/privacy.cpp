#include "commands/privacy.hpp"

#include "app/privacy.hpp"
#include "app/settings_manifest.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::commands {

namespace {
constexpr std::string_view kPrivacyLog = "kelvaro_lib::app::privacy";
}  // namespace

Answer cmd_is_privacy_accepted(const Context& ctx, const NoArgs&) {
  KELVARO_TRY(accepted, app::get_privacy_accepted(ctx.app.data_dir));
  return json::OrderedJson(accepted);
}

rt::Task<Answer> cmd_accept_privacy(Context ctx, NoArgs) {
  const app::AppHandle& app = ctx.app;
  auto store = app.runtime->run_blocking([&app] { return accept_privacy(app.data_dir, *app.windows); });
  auto stored = co_await std::move(store);
  if (!stored) co_return fail(stored.error());
  ctx.after_consent();
  co_return json::OrderedJson(nullptr);
}

Result<void> accept_privacy(const std::filesystem::path& data_dir, shell::Windows& windows) {
  auto saved = app::modify(app::manifest_path(data_dir), [](app::SettingsManifest& m) {
    m.client.privacy_accepted_version = app::kPrivacyPolicyVersion;
  });
  if (!saved) return saved;
  log::info(kPrivacyLog, "[privacy] consent accepted (policy v{})", app::kPrivacyPolicyVersion);
  if (windows.exists("main")) {
    (void)windows.show("main");
    (void)windows.unminimize("main");
    (void)windows.focus("main");
  }
  if (windows.exists("privacy")) (void)windows.close("privacy");
  return {};
}

Answer cmd_decline_privacy(const Context& ctx, const NoArgs&) {
  log::info(kPrivacyLog, "[privacy] consent declined \u2014 exiting");
  ctx.app.lifecycle->exit(0);
  return json::OrderedJson(nullptr);
}

}  // namespace kelvaro::commands
