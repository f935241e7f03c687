#include "app/window_ops.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/http/status.hpp"

#ifndef KELVARO_VERSION
#define KELVARO_VERSION "1.0.33"
#endif

namespace kelvaro::app {
namespace {

constexpr std::string_view kWindowOpsLog = "kelvaro_lib::app::commands";
constexpr std::string_view kOpsMainLabel = "main";

bool stored_on_top(const AppHandle& app, bool compact_counts) {
  auto prefs = get_client_prefs(app.data_dir);
  if (!prefs) return false;
  return prefs->always_on_top || (compact_counts && prefs->compact_mode);
}

// Minimum, maximum, then size: the first failure ends the layout change with its text.
Result<void> set_bounds(shell::Windows& w, shell::Size min, shell::Size max, shell::Size size) {
  if (auto r = w.set_min_size(kOpsMainLabel, min); !r) return r;
  if (auto r = w.set_max_size(kOpsMainLabel, max); !r) return r;
  return w.set_size(kOpsMainLabel, size);
}

// The value of the first "project_id=" in an address, up to the next "&" or the end.
std::optional<std::string_view> project_in_address(std::string_view address) {
  constexpr std::string_view key = "project_id=";
  const auto at = address.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = address.substr(at + key.size());
  return rest.substr(0, rest.find('&'));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query value as text: %XX sequences decoded (a malformed one stays as it is). '+' is left alone: the routes are
// written with encode_component, which never produces it.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

void reenable_main_after_idle(const AppHandle& app) {
  (void)app.events->emit_to(kOpsMainLabel, "idle-active", nlohmann::ordered_json(false));
  if (!app.windows->exists(kOpsMainLabel)) return;
  (void)app.windows->set_enabled(kOpsMainLabel, true);
  (void)app.windows->set_always_on_top(kOpsMainLabel, stored_on_top(app, true));
}

void close_idle_and_enable_main(const AppHandle& app) {
  (void)app.events->emit_to(kOpsMainLabel, "idle-active", nlohmann::ordered_json(false));
  if (app.windows->exists("idle")) {
    // Counted as closed before the close, so the destroy handler sees no outstanding answer.
    if (auto timer = app.registry->timer.get()) timer->idle_windows.mark_closed_by_program();
    (void)app.windows->close("idle");
  }
  reenable_main_after_idle(app);
  if (app.windows->exists(kOpsMainLabel)) (void)app.windows->focus(kOpsMainLabel);
}

Result<void> apply_compact_mode(const AppHandle& app, bool compact) {
  auto& w = *app.windows;
  if (!w.exists(kOpsMainLabel)) return {};
  if (compact) {
    if (auto r = set_bounds(w, kCompactSize, kCompactSize, kCompactSize); !r) return r;
    (void)w.set_resizable(kOpsMainLabel, false);
    (void)w.set_always_on_top(kOpsMainLabel, true);
  } else {
    if (auto r = set_bounds(w, kNormalMinSize, kNormalSize, kNormalSize); !r) return r;
    (void)w.set_resizable(kOpsMainLabel, true);
    (void)w.set_always_on_top(kOpsMainLabel, stored_on_top(app, false));
  }
  (void)app.events->emit_all("compact-mode-changed", nlohmann::ordered_json(compact));
  return {};
}

void apply_dock_icon_mode(const AppHandle& app, DockIconMode mode) {
  auto tray = app.registry->tray.get();
  if (!tray || !*tray) return;
  const bool visible = mode != DockIconMode::DockOnly;
  if (auto r = (*tray)->set_visible(visible); !r)
    log::warn(kWindowOpsLog, "[prefs] tray set_visible({}) failed: {}", visible, r.error().message);
}

Result<void> open_or_focus_window(const AppHandle& app, const AuxWindow& window, std::string_view log_target) {
  auto& w = *app.windows;
  if (w.exists(window.label)) {
    (void)w.show(window.label);
    (void)w.focus(window.label);
    return {};
  }
  log::info(log_target, "[window] creating '{}' webview", window.label);
  shell::WindowOptions o;
  o.label = window.label;
  o.path = window.path;
  o.title = window.title;
  o.inner_size = window.size;
  o.resizable = false;
  o.center = true;
  if (auto made = w.create(o); !made) {
    // Another request may have built the same window in the meantime: bring that one forward instead.
    if (!w.exists(window.label)) return made;
    (void)w.show(window.label);
  }
  (void)w.focus(window.label);
  return {};
}

AuxWindow report_window() {
  return {"report", "/report-error", "Report an Error", {540, 540}};
}
AuxWindow about_window() {
  return {"about", std::string("/about?version=") + KELVARO_VERSION, "About Kelvaro", {420, 560}};
}
AuxWindow preferences_window() {
  return {"preferences", "/preferences?os=other", "Preferences", {540, 530}};
}
AuxWindow check_updates_window() {
  return {"updates", "/check-updates", "Check for Updates", {380, 420}};
}

Result<void> open_report_window(const AppHandle& app) {
  return open_or_focus_window(app, report_window(), "kelvaro_lib::report::commands");
}
Result<void> open_about_window(const AppHandle& app) {
  return open_or_focus_window(app, about_window(), kWindowOpsLog);
}
Result<void> open_preferences_window(const AppHandle& app) {
  return open_or_focus_window(app, preferences_window(), kWindowOpsLog);
}
Result<void> open_check_updates_window(const AppHandle& app) {
  return open_or_focus_window(app, check_updates_window(), kWindowOpsLog);
}

Result<void> open_notes_window(const AppHandle& app, std::string_view project_id) {
  constexpr std::string_view kNotes = "notes";
  // Encoded so that no id can end the query value early or add a fragment; a UUID is unchanged.
  const std::string encoded = http::encode_component(project_id);
  const std::string route = "/notes?project_id=" + encoded;
  auto& w = *app.windows;
  if (w.exists(kNotes)) {
    bool same = false;
    if (auto address = w.current_path(kNotes)) {
      // Compared decoded: the page's address may carry the value in another (equivalent) encoding.
      const auto shown = project_in_address(*address);
      same = shown && percent_decoded(*shown) == project_id;
    }
    if (!same) (void)w.navigate(kNotes, route);
    (void)w.show(kNotes);
    (void)w.focus(kNotes);
    return {};
  }
  log::info("kelvaro_lib::notes::commands", "[window] creating 'notes' webview");
  shell::WindowOptions o;
  o.label = std::string(kNotes);
  o.path = route;
  o.title = "Add Work Notes";
  o.inner_size = {460, 330};
  o.resizable = false;
  o.center = true;
  if (auto made = w.create(o); !made) {
    if (!w.exists(kNotes)) return made;
    (void)w.navigate(kNotes, route);
    (void)w.show(kNotes);
  }
  (void)w.focus(kNotes);
  return {};
}

}  // namespace kelvaro::app
