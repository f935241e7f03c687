#include "app/main_window.hpp"

#include "app/privacy.hpp"
#include "app/settings_manifest.hpp"
#include "app/tray.hpp"
#include "app/unsynced.hpp"
#include "app/window_ops.hpp"
#include "db/db.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::app {
namespace {

constexpr std::string_view kMainWindowLog = "kelvaro_lib";
constexpr std::string_view kMainLabel = "main";

}  // namespace

void show_main_window(const AppHandle& app) {
  if (app.windows->exists(kMainLabel)) {
    (void)app.windows->show(kMainLabel);
    (void)app.windows->unminimize(kMainLabel);
    (void)app.windows->focus(kMainLabel);
  }
  refresh_tray_show_label(app);
}

void on_second_start(const AppHandle& app) {
  if (auto accepted = get_privacy_accepted(app.data_dir); accepted && *accepted) return show_main_window(app);
  // Without consent the main window stays hidden: the user is taken back to the question.
  if (auto opened = open_privacy_window(*app.windows); !opened)
    log::error(kMainWindowLog, "[privacy] failed to open consent window: {}", opened.error().message);
}

void on_window_event(const AppHandle& app, shell::WindowEvent& event, const FocusUpdateCheck& focus_check) {
  const std::string& label = event.label();
  const auto kind = event.kind();
  if (label == kMainLabel && kind == shell::WindowEventKind::CloseRequested) {
    event.prevent_close();
    app.runtime->spawn(check_close_requested(app));
    return;
  }
  if (label == kMainLabel && kind == shell::WindowEventKind::Focused) {
    if (focus_check)
      app.runtime->spawn([app, focus_check]() -> rt::Task<void> {
        auto check = focus_check(app);
        co_await std::move(check);
      });
    return;
  }
  if (label == "idle" && kind == shell::WindowEventKind::Destroyed) {
    reenable_main_after_idle(app);
    auto timer = app.registry->timer.get();
    if (!timer) return;
    // The program raises `closed` before it closes the window itself; only a close by the user or the desktop
    // leaves an answer outstanding here.
    if (timer->idle_windows.closed() < timer->idle_windows.opened() && !timer->tracking.load()) {
      log::warn(kMainWindowLog,
                "[timer] idle window destroyed without a decision (user/OS close) \u2014 sending Stop fallback");
      app.runtime->spawn([tx = timer->command_tx]() -> rt::Task<void> {
        auto send = tx.send(timer::Stop{});
        (void)co_await std::move(send);
      });
    }
    return;
  }
  if (label == "privacy" && kind == shell::WindowEventKind::CloseRequested) {
    // The close goes ahead; without consent the program ends.
    app.runtime->spawn([app]() -> rt::Task<void> {
      on_privacy_window_closed(app.data_dir, *app.lifecycle);
      co_return;
    });
  }
}

rt::Task<void> check_close_requested(AppHandle app) {
  auto pool = app.registry->pool.get();
  if (!pool) {
    app.lifecycle->exit(0);
    co_return;
  }
  auto timer = app.registry->timer.get();
  const bool timer_running = timer && timer->tracking.load();

  auto count = rt::run_blocking([&app] { return unsynced_count(app); });
  const std::int64_t unsynced = co_await std::move(count);

  const bool something_to_decide = unsynced > 0 || timer_running;
  if (something_to_decide) {
    if (auto prefs = get_client_prefs(app.data_dir); prefs && prefs->compact_mode) {
      if (auto r = apply_compact_mode(app, false); !r)
        log::warn(kMainWindowLog, "[compact] expand-on-close failed: {}", r.error().message);
    }
  }

  nlohmann::ordered_json payload;
  payload["unsynced_count"] = unsynced;
  payload["timer_running"] = timer_running;
  (void)app.events->emit_all("close-requested-with-unsynced", payload);
  if (something_to_decide) co_return;

  (void)app.events->emit_all("hid-to-tray", nullptr);
  if (app.windows->exists(kMainLabel)) (void)app.windows->hide(kMainLabel);
  refresh_tray_show_label(app);
}

}  // namespace kelvaro::app
