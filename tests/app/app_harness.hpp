#pragma once
// An application handle over the shell fakes, a migrated temporary database and a timer queue that nobody serves
// (tests read what was sent). The runtime has one thread and one blocking thread, so settle() lets every task
// spawned before it run to its end.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/main_window.hpp"
#include "app/settings_manifest.hpp"
#include "app/tray.hpp"
#include "db/db.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "shell_fakes.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"
#include "timer/state.hpp"

namespace kelvaro::test {

struct AppHarness {
  TempDir tmp;
  FakeWindows windows;
  FakeEventSink events;
  FakeLifecycle lifecycle;
  FakeNotifier notifier;
  rt::Runtime runtime{1, 1};
  db::Pool pool = *db::init_db_at(tmp.path());
  timer::TimerCommandQueue queue = timer::make_timer_command_queue();
  timer::TimerState timer{queue.sender};
  app::AppHandle app;
  std::unique_ptr<FakeTray> tray;
  std::optional<shell::TrayOptions> tray_options;
  app::FocusUpdateCheck focus_check;

  AppHarness() {
    app.windows = &windows;
    app.events = &events;
    app.lifecycle = &lifecycle;
    app.notifier = &notifier;
    app.runtime = &runtime;
    app.registry = std::make_shared<app::Registry>();
    app.clock = std::make_shared<TestClock>();
    app.data_dir = tmp.path();
    windows.on_event = [this](shell::WindowEvent& e) { app::on_window_event(app, e, focus_check); };
  }
  ~AppHarness() { runtime.stop(); }

  void register_timer() { app.registry->timer.set(timer); }
  void register_pool() { app.registry->pool.set(pool); }
  // Stores a member as the current user, as a sign-in leaves it; no server is asked. The tokens go to the profile's
  // credential file, so the pool needs a profile root. Returns the stored user's id (0 on failure).
  std::int64_t sign_in(const std::string& remote_id) {
    db::User u;
    u.remote_id = remote_id;
    u.email = remote_id + "@example.com";
    u.role = "USER";
    u.created_at = "2026-01-01T00:00:00Z";
    u.access_token = "access-" + u.remote_id;
    u.refresh_token = "refresh-" + u.remote_id;
    auto saved = db::User::save_as_current(pool, u);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? saved->id : 0;
  }
  void register_all() {
    register_timer();
    register_pool();
  }

  // The main window as set-up leaves it: created hidden unless `visible`.
  void create_main(bool visible) {
    shell::WindowOptions o;
    o.label = "main";
    o.visible = visible;
    ASSERT_TRUE(windows.create(o));
  }
  void create_window(const std::string& label, const std::string& path = "/") {
    shell::WindowOptions o;
    o.label = label;
    o.path = path;
    ASSERT_TRUE(windows.create(o));
  }

  Result<void> build_tray(std::vector<std::uint8_t> icon = std::vector<std::uint8_t>(32 * 32 * 4, 255)) {
    return app::build_tray(
        app,
        [this](shell::TrayOptions o) -> Result<shell::Tray*> {
          tray = std::make_unique<FakeTray>(o.items);
          tray_options = std::move(o);
          return tray.get();
        },
        std::move(icon));
  }
  std::string show_label() const { return tray->item("show")->text; }

  // Runs every task spawned before it (up to a few hops between the runtime and its blocking thread) to its end.
  void settle() {
    for (int i = 0; i < 4; ++i)
      runtime.block_on([]() -> rt::Task<void> { (void)co_await rt::run_blocking([] { return 0; }); }());
  }

  // Commands the timer would have received, in order.
  std::vector<timer::TimerCommand> sent() {
    std::vector<timer::TimerCommand> out;
    while (auto c = queue.receiver.core().channel.try_receive()) out.push_back(std::move(*c));
    return out;
  }
  // Waits for the next command sent to the timer.
  std::optional<timer::TimerCommand> next_sent() {
    std::optional<timer::TimerCommand> got;
    wait_until([&] {
      got = queue.receiver.core().channel.try_receive();
      return got.has_value();
    });
    return got;
  }

  void store_prefs(bool always_on_top, bool compact) {
    ASSERT_TRUE(app::modify(app::manifest_path(tmp.path()), [&](app::SettingsManifest& m) {
      m.client.always_on_top = always_on_top;
      m.client.compact_mode = compact;
    }));
  }

  // A finished slot waiting for upload (synced 0), or an open stub (synced 2).
  void insert_slot(std::int64_t profile, const std::string& project, std::int64_t synced) {
    ASSERT_TRUE(pool.with_connection([&](db::Connection& c) -> Result<void> {
      auto r = c.execute(
          "INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, synced, is_break, profile_id, "
          "time_type) VALUES (?, '2026-03-02T09:00:00Z', '2026-03-02T09:10:00Z', 600, ?, 0, ?, 'WORK')",
          project, synced, profile);
      if (!r) return fail(r.error());
      return {};
    }));
  }

  // Calls on `label`, in order, without the lookups (is_visible and the like).
  std::vector<std::string> changes(const std::string& label) const {
    std::vector<std::string> out;
    for (const auto& c : windows.calls()) {
      if (c.rfind("is_", 0) == 0 || c.rfind("current_path", 0) == 0) continue;
      const auto sp = c.find(' ');
      const auto rest = c.substr(sp + 1);
      if (rest == label || rest.rfind(label + " ", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

inline bool is_stop(const timer::TimerCommand& c) {
  return std::holds_alternative<timer::Stop>(c);
}
inline std::optional<std::string> start_project(const timer::TimerCommand& c) {
  if (auto s = std::get_if<timer::Start>(&c)) return s->project_id;
  return std::nullopt;
}

}  // namespace kelvaro::test
