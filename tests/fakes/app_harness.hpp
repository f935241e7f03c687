#pragma once
// The application handle of fake_app.hpp over a temporary data directory, with a migrated database, a timer queue
// that nobody serves (tests read what was sent) and the test clock. The runtime has one thread and one blocking
// thread, so settle() lets every task spawned before it run to its end.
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
#include "fake_app.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"
#include "timer/state.hpp"

namespace kelvaro::test {

struct AppHarness : FakeApp {
  TempDir tmp;
  // Sign-ins write the profile's credential file under the data directory.
  db::Pool pool = db::init_db_at(tmp.path())->with_profile_root(tmp.path());
  timer::TimerCommandQueue queue = timer::make_timer_command_queue();
  timer::TimerState timer{queue.sender};
  std::unique_ptr<FakeTray> tray;
  std::optional<shell::TrayOptions> tray_options;
  app::FocusUpdateCheck focus_check;

  // No autostart plug-in: the commands' tests give one where they want it.
  AppHarness()
      : FakeApp({}, {.clock = std::make_shared<TestClock>(), .threads = 1, .blocking_threads = 1, .autostart = false}) {
    app.data_dir = tmp.path();  // the directory is ours, made after the base
    windows.on_event = [this](shell::WindowEvent& e) { app::on_window_event(app, e, focus_check); };
  }
  ~AppHarness() { runtime.stop(); }

  void register_timer() { app.registry->timer.set(timer); }
  void register_pool() { app.registry->pool.set(pool); }
  // Stores a member as the current user, as a sign-in leaves it; no server is asked. The tokens go to the profile's
  // credential file. Returns the stored user's id (0 on failure).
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

  // A slot started today (the clock's local date) and still open.
  void insert_today(std::int64_t profile, std::int64_t secs, std::int64_t synced = 0, int is_break = 0) {
    ASSERT_TRUE(pool.with_connection([&](db::Connection& c) -> Result<void> {
      auto r = c.execute(
          "INSERT INTO time_slots (project_id, started_at, duration_secs, synced, is_break, profile_id, time_type, "
          "started_at_local_date) VALUES ('p', '2026-01-01T09:00:00Z', ?, ?, ?, ?, 'WORK', ?)",
          secs, synced, is_break, profile, timefmt::local_date(app.clock->utc_now()));
      if (!r) return fail(r.error());
      return {};
    }));
  }

  app::SettingsManifest manifest() {
    auto m = app::load_from_path(app::manifest_path(tmp.path()));
    EXPECT_TRUE(m);
    return m ? *m : app::SettingsManifest{};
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
