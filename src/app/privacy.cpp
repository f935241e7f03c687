#include "app/privacy.hpp"

#include "app/settings_manifest.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::app {

namespace {
constexpr std::string_view kPrivacyLog = "kelvaro_lib::app::privacy";
constexpr std::string_view kWindowLog = "kelvaro_lib::app::window";
}  // namespace

Result<void> open_privacy_window(shell::Windows& windows) {
  if (windows.exists("privacy")) {
    (void)windows.show("privacy");
    (void)windows.focus("privacy");
    return {};
  }
  log::info(kWindowLog, "[window] creating '{}' webview", "privacy");
  shell::WindowOptions options;
  options.label = "privacy";
  options.path = "/privacy";
  options.title = "Kelvaro \u2014 Privacy Policy";
  options.inner_size = {560, 640};
  options.resizable = false;
  options.center = true;
  if (auto r = windows.create(options); !r) return r;
  (void)windows.focus("privacy");
  return {};
}

void on_privacy_window_closed(const std::filesystem::path& data_dir, shell::Lifecycle& lifecycle) {
  auto accepted = get_privacy_accepted(data_dir);
  if (accepted && *accepted) return;
  log::info(kPrivacyLog, "[privacy] consent window closed without acceptance \u2014 exiting");
  lifecycle.exit(0);
}

}  // namespace kelvaro::app
