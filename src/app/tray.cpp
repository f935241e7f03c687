#include "app/tray.hpp"

#include "app/main_window.hpp"
#include "app/quit.hpp"
#include "app/window_ops.hpp"
#include "db/models/time_slot.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::app {
namespace {

constexpr std::string_view kTrayLog = "kelvaro_lib::tray";
constexpr std::string_view kTrayMainLabel = "main";
constexpr std::string_view kShowText = "Show Kelvaro";
constexpr std::string_view kHideText = "Hide Kelvaro";

using Kind = shell::TrayItem::Kind;

shell::TrayItem plain(std::string id, std::string text, bool enabled) {
  return {Kind::Plain, std::move(id), std::move(text), enabled, "", ""};
}
shell::TrayItem icon(std::string id, std::string text, std::string accelerator, std::string native) {
  return {Kind::Icon, std::move(id), std::move(text), true, std::move(accelerator), std::move(native)};
}
shell::TrayItem separator() {
  return {Kind::Separator, "", "", true, "", ""};
}

// The project of the profile's newest slot that is not an open stub; none when there is none or the query fails.
std::optional<std::string> newest_slot_project(const db::Pool& pool) {
  const std::int64_t profile_id = db::User::current_id(pool).value_or(std::nullopt).value_or(0);
  auto row = pool.with_connection([&](db::Connection& c) {
    return c.query_first(
        "SELECT project_id FROM time_slots WHERE profile_id = ? AND synced != ? ORDER BY id DESC "
        "LIMIT 1",
        [](const db::Row& r) -> Result<std::string> { return r.text("project_id"); }, profile_id,
        db::SlotSync::OpenStub);
  });
  if (!row || !*row) return std::nullopt;
  return **row;
}

rt::Task<void> start_task(timer::TimerState timer, db::Pool pool) {
  auto project = timer.current_project.get();
  if (!project) {
    auto lookup = rt::run_blocking([&pool] { return newest_slot_project(pool); });
    project = co_await std::move(lookup);
  }
  if (!project) co_return;
  auto send = timer.command_tx.send(timer::Start{*project});
  (void)co_await std::move(send);
}

// Runs a window opener in a task and logs its failure with `what`.
void spawn_opener(const AppHandle& app, Result<void> (*opener)(const AppHandle&), std::string_view target,
                  std::string_view what) {
  app.runtime->spawn([app, opener, target, what]() -> rt::Task<void> {
    if (auto r = opener(app); !r) log::error(target, "{}{}", what, r.error().message);
    co_return;
  });
}

}  // namespace

std::vector<shell::TrayItem> tray_menu_items() {
  return {
      plain("timer_toggle", "Start Timer", true),
      plain("add_note", "Add a note", false),
      plain("show", std::string(kShowText), true),
      separator(),
      icon("report_error", "Report an Error", "", "Caution"),
      separator(),
      icon("about", "About Kelvaro", "", "Info"),
      separator(),
      icon("preferences", "Preferences\u2026", "", "PreferencesGeneral"),
      icon("check_updates", "Check for Updates\u2026", "", "RefreshFreestanding"),
      separator(),
      icon("quit", "Quit Kelvaro", "", "Remove"),
  };
}

Result<void> build_tray(const AppHandle& app, const TrayBuilder& builder, std::vector<std::uint8_t> icon_rgba) {
  shell::TrayOptions options;
  options.id = "main";
  options.tooltip = "Kelvaro";
  options.items = tray_menu_items();
  if (icon_rgba.empty()) log::error(kTrayLog, "[tray] no default window icon \u2014 building tray without icon");
  options.icon_rgba = std::move(icon_rgba);
  options.on_menu = [app](const std::string& id) { on_tray_menu(app, id); };
  options.on_icon = [app](shell::TrayIconEvent e) { on_tray_icon(app, e); };
  auto tray = builder(std::move(options));
  if (!tray) return fail(tray.error());
  app.registry->tray.set(*tray);
  auto state = std::make_shared<TrayState>();
  state->timer_toggle = {*tray, "timer_toggle"};
  state->add_note = {*tray, "add_note"};
  state->show = {*tray, "show"};
  app.registry->tray_state.set(std::move(state));
  refresh_tray_show_label(app);
  return {};
}

void refresh_tray_show_label(const AppHandle& app) {
  auto state = app.registry->tray_state.get();
  if (!state || !*state) return;
  std::string_view text = kShowText;
  if (app.windows->exists(kTrayMainLabel)) {
    if (auto visible = app.windows->is_visible(kTrayMainLabel); visible && *visible) {
      auto minimized = app.windows->is_minimized(kTrayMainLabel);
      text = (minimized && *minimized) ? kShowText : kHideText;
    }
  }
  (void)(*state)->show.set_text(text);
}

void on_tray_menu(const AppHandle& app, const std::string& id) {
  if (id == "show") {
    auto& w = *app.windows;
    if (!w.exists(kTrayMainLabel)) return;
    auto visible = w.is_visible(kTrayMainLabel);
    auto minimized = w.is_minimized(kTrayMainLabel);
    if (!(visible && *visible) || (minimized && *minimized)) {
      show_main_window(app);
    } else {
      (void)w.hide(kTrayMainLabel);
      refresh_tray_show_label(app);
    }
  } else if (id == "timer_toggle") {
    auto timer = app.registry->timer.get();
    if (!timer) return;
    // A break is ended by Stop, as the page's Stop does; a Start then would be ignored.
    if (timer->tracking.load() || timer->on_break.load()) {
      app.runtime->spawn([tx = timer->command_tx]() -> rt::Task<void> {
        auto send = tx.send(timer::Stop{});
        (void)co_await std::move(send);
      });
      return;
    }
    auto pool = app.registry->pool.get();
    if (!pool) return;
    app.runtime->spawn(start_task(*timer, *pool));
  } else if (id == "add_note") {
    auto timer = app.registry->timer.get();
    if (!timer || !timer->tracking.load()) return;
    app.runtime->spawn([app, project_cell = timer->current_project]() -> rt::Task<void> {
      auto project = project_cell.get();
      if (!project) co_return;
      if (auto r = open_notes_window(app, *project); !r)
        log::error("kelvaro_lib::notes::commands", "[notes] failed to open from tray: {}", r.error().message);
    });
  } else if (id == "report_error") {
    spawn_opener(app, open_report_window, "kelvaro_lib::report::commands", "[report] failed to open report window: ");
  } else if (id == "about") {
    spawn_opener(app, open_about_window, kTrayLog, "[about] failed to open about window: ");
  } else if (id == "preferences") {
    spawn_opener(app, open_preferences_window, kTrayLog, "[prefs] failed to open preferences window: ");
  } else if (id == "check_updates") {
    spawn_opener(app, open_check_updates_window, kTrayLog, "[updater] failed to open updates window: ");
  } else if (id == "quit") {
    auto timer = app.registry->timer.get();
    if (!timer) {
      app.lifecycle->exit(0);
      return;
    }
    app.runtime->spawn(tray_quit_task(app, *timer));
  }
}

rt::Task<void> tray_quit_task(AppHandle app, timer::TimerState timer, std::chrono::milliseconds limit) {
  auto stop = stop_running_session(std::move(timer), limit);
  (void)co_await std::move(stop);
  app.lifecycle->exit(0);
}

void on_tray_icon(const AppHandle& app, shell::TrayIconEvent event) {
  if (event != shell::TrayIconEvent::LeftClick) return;
  auto& w = *app.windows;
  if (!w.exists(kTrayMainLabel)) return;
  auto visible = w.is_visible(kTrayMainLabel);
  auto minimized = w.is_minimized(kTrayMainLabel);
  auto focused = w.is_focused(kTrayMainLabel);
  const bool in_front = visible && *visible && !(minimized && *minimized) && focused && *focused;
  if (!in_front) {
    show_main_window(app);
    return;
  }
  (void)w.hide(kTrayMainLabel);
  refresh_tray_show_label(app);
}

Result<void> update_tray_status(const AppHandle& app, bool is_running, std::string_view time_str) {
  auto state = app.registry->tray_state.get();
  if (!state || !*state) return {};
  TrayState& ts = **state;
  std::string tooltip = is_running ? fmt::format("Kelvaro \u2014 {}", time_str) : std::string("Kelvaro");
  // During a break the timer item stops, so it says so.
  auto timer = app.registry->timer.get();
  const bool stops = is_running || (timer && timer->on_break.load());
  // Held while the tray is changed: the status is remembered only once it is on the tray, so a failed change is
  // tried again by the next identical report, and two reports cannot leave the memory disagreeing with the tray.
  // The UI thread, which carries the changes out, never takes this lock.
  std::lock_guard lock(ts.last_status_mu);
  if (ts.last_status && ts.last_status->first == stops && ts.last_status->second == tooltip) return {};
  ts.last_status.reset();
  if (auto r = ts.timer_toggle.set_text(stops ? "Stop Timer" : "Start Timer"); !r) return r;
  (void)ts.add_note.set_enabled(is_running);
  if (auto tray = app.registry->tray.get(); tray && *tray) {
    if (auto r = (*tray)->set_tooltip(tooltip); !r) return r;
  }
  ts.last_status = std::make_pair(stops, std::move(tooltip));
  return {};
}

}  // namespace kelvaro::app
