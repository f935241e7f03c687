#include "commands/privacy.hpp"

#include "app/privacy.hpp"
#include "app/settings_manifest.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::commands {

namespace {
constexpr std::string_view kLog = "kelvaro_lib::app::privacy";
}  // namespace

Result<bool> cmd_is_privacy_accepted(const std::filesystem::path& data_dir) {
  return app::get_privacy_accepted(data_dir);
}

Result<void> cmd_accept_privacy(const std::filesystem::path& data_dir, shell::Windows& windows) {
  auto saved = app::modify(app::manifest_path(data_dir), [](app::SettingsManifest& m) {
    m.client.privacy_accepted_version = app::kPrivacyPolicyVersion;
  });
  if (!saved) return saved;
  log::info(kLog, "[privacy] consent accepted (policy v{})", app::kPrivacyPolicyVersion);
  if (windows.exists("main")) {
    (void)windows.show("main");
    (void)windows.unminimize("main");
    (void)windows.focus("main");
  }
  if (windows.exists("privacy")) (void)windows.close("privacy");
  return {};
}

void cmd_decline_privacy(shell::Lifecycle& lifecycle) {
  log::info(kLog, "[privacy] consent declined \u2014 exiting");
  lifecycle.exit(0);
}

}  // namespace kelvaro::commands
