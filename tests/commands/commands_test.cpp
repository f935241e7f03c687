// The page commands of the application area: timer state, quit, preferences, autostart and updates.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/quit.hpp"
#include "app/timer_state.hpp"
#include "app/update_check.hpp"
#include "app_harness.hpp"
#include "command_context.hpp"
#include "commands/autostart.hpp"
#include "commands/prefs.hpp"
#include "commands/timer.hpp"
#include "commands/updates.hpp"
#include "commands/windows.hpp"
#include "db/models/user.hpp"
#include "http_recorder.hpp"
#include "minisign_signer.hpp"
#include "platform/base/time.hpp"

using namespace kelvaro;
using test::context_of;
using namespace std::chrono_literals;
using test::AppHarness;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {
// A body's refusal with this text.
tl::unexpected<commands::CommandError> refused(std::string_view text) {
  return tl::unexpected(commands::CommandError(std::string(text)));
}
}  // namespace

namespace {

class Commands : public ::testing::Test, public AppHarness {
 protected:
  // Sign-ins write the profile's credential file under the data directory.
  Commands() { pool = pool.with_profile_root(tmp.path()); }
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
};

// ---- timer state

TEST_F(Commands, TimerStateKeysInOrder) {
  EXPECT_EQ(json::dump(commands::cmd_get_timer_state(app)),
            R"({"is_running":false,"project_id":null,"on_break":false})");
  register_timer();
  timer.current_project.set(std::string("p-1"));
  timer.on_break.store(true);
  EXPECT_EQ(json::dump(commands::cmd_get_timer_state(app)),
            R"({"is_running":false,"project_id":"p-1","on_break":true})");
  timer.on_break.store(false);
  timer.tracking.store(true);
  EXPECT_EQ(json::dump(commands::cmd_get_timer_state(app)),
            R"({"is_running":true,"project_id":"p-1","on_break":false})");
}

TEST_F(Commands, TodaySecsAreTheSignedInProfilesOrProfileZeros) {
  EXPECT_EQ(commands::cmd_get_today_secs(app), 0u);  // no pool registered yet
  register_pool();
  insert_today(0, 100);
  insert_today(0, 50, 3);     // settled locally: not counted
  insert_today(0, 70, 0, 1);  // a break: not counted
  EXPECT_EQ(commands::cmd_get_today_secs(app), 100u);
  const auto id = sign_in("u-1");
  insert_today(id, 600);
  EXPECT_EQ(commands::cmd_get_today_secs(app), 600u);
}

TEST_F(Commands, UnsyncedCountIsTheSignedInProfilesFinishedWork) {
  EXPECT_EQ(app::unsynced_count(app), 0);  // no pool registered yet
  register_pool();
  const auto id = sign_in("u-1");
  auto finished = [&](std::int64_t profile, std::int64_t synced) {
    ASSERT_TRUE(pool.with_connection([&](db::Connection& c) -> Result<void> {
      auto r = c.execute(
          "INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, synced, profile_id, time_type, "
          "started_at_local_date) VALUES ('p', '2026-01-01T09:00:00Z', '2026-01-01T09:10:00Z', 600, ?, ?, 'WORK', "
          "'2026-01-01')",
          synced, profile);
      if (!r) return fail(r.error());
      return {};
    }));
  };
  finished(0, 0);   // another profile's
  finished(id, 0);  // waiting for the server
  finished(id, 0);
  finished(id, 1);       // accepted
  insert_today(id, 50);  // still open
  EXPECT_EQ(app::unsynced_count(app), 2);
}

// ---- quit

TEST_F(Commands, StopAndQuitStopsOnlyARunningSessionOrBreak) {
  struct Case {
    const char* name;
    bool tracking, on_break, stop_expected;
  };
  for (const Case& c :
       {Case{"idle", false, false, false}, Case{"tracking", true, false, true}, Case{"on break", false, true, true}}) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.register_all();
    h.timer.tracking.store(c.tracking);
    h.timer.on_break.store(c.on_break);
    h.runtime.spawn(commands::stop_and_quit(h.app, 60s));
    if (c.stop_expected) {
      auto cmd = h.next_sent();
      ASSERT_TRUE(cmd);
      EXPECT_TRUE(test::is_stop(*cmd));
      EXPECT_FALSE(h.lifecycle.exit_status());
      h.timer.stop_done->notify_waiters();
    }
    ASSERT_TRUE(test::wait_until([&] { return h.lifecycle.exit_status().has_value(); }));
    EXPECT_EQ(*h.lifecycle.exit_status(), 0);
    EXPECT_TRUE(h.sent().empty());
  }
}

TEST_F(Commands, StopAndQuitWithASilentTimerExitsAfterThreeSeconds) {
  register_all();
  timer.tracking.store(true);
  timer.stop_done->notify_waiters();  // a confirmation nobody awaited must not end the wait
  const auto t0 = std::chrono::steady_clock::now();
  runtime.spawn(commands::stop_and_quit(app));
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.exit_status().has_value(); }, 10s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(*lifecycle.exit_status(), 0);
  ASSERT_EQ(sent().size(), 1u);
}

TEST_F(Commands, ForceQuitExitsAtOnceWithoutStop) {
  register_all();
  timer.tracking.store(true);
  ASSERT_TRUE(commands::cmd_force_quit(context_of(app), {}));
  EXPECT_EQ(lifecycle.exit_status(), 0);
  EXPECT_TRUE(sent().empty());
}

// ---- preferences

TEST_F(Commands, PerUserPreferences) {
  register_pool();
  EXPECT_EQ(commands::cmd_get_preference(context_of(app), "last_project_id"), json::OrderedJson(nullptr));
  EXPECT_EQ(commands::cmd_set_preference(context_of(app), {"k", "v"}), refused("not logged in"));

  sign_in("u-1");
  EXPECT_EQ(commands::cmd_get_preference(context_of(app), "k"), json::OrderedJson(nullptr));
  ASSERT_TRUE(commands::cmd_set_preference(context_of(app), {"k", "first"}));
  ASSERT_TRUE(commands::cmd_set_preference(context_of(app), {"k", ""}));
  EXPECT_EQ(commands::cmd_get_preference(context_of(app), "k"), json::OrderedJson(""));

  sign_in("u-2");  // another member on the same installation sees nothing of the first one's
  EXPECT_EQ(commands::cmd_get_preference(context_of(app), "k"), json::OrderedJson(nullptr));
}

TEST_F(Commands, FreshInstallationClientPrefs) {
  auto prefs = commands::cmd_get_client_prefs(context_of(app), {});
  ASSERT_TRUE(prefs);
  EXPECT_EQ(json::dump(*prefs),
            R"({"autostart_enabled":false,"privacy_accepted_version":null,"always_on_top":false,)"
            R"("notify_on_screenshot":true,"notify_sound":true,"notify_on_timer_toggle":true,)"
            R"("dock_icon_mode":"dock_and_menu_bar","reminders":{"enabled":false,"from_minutes":540,)"
            R"("to_minutes":1020,"days":[false,true,true,true,true,true,false],"idle_threshold_minutes":30},)"
            R"("compact_mode":false})");
}

nlohmann::json full_patch() {
  return nlohmann::json::parse(R"({"always_on_top":true,"notify_on_screenshot":false,"notify_sound":false,
    "notify_on_timer_toggle":false,"dock_icon_mode":"dock_only","reminders":{"enabled":true,"days":
    [true,true,true,true,true,true,true]}})");
}

TEST(UiPrefsPatch, ReadsAllSixAndRefusesWithTheReason) {
  auto ok = commands::ui_prefs_patch_from_json(full_patch());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->always_on_top);
  EXPECT_EQ(ok->dock_icon_mode, app::DockIconMode::DockOnly);
  EXPECT_TRUE(ok->reminders.enabled);
  EXPECT_EQ(ok->reminders.from_minutes, 540);  // a key missing inside `reminders` keeps its default

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"reminders missing", [](auto& j) { j.erase("reminders"); }, "missing field `reminders`"},
      {"dock mode missing", [](auto& j) { j.erase("dock_icon_mode"); }, "missing field `dock_icon_mode`"},
      {"sound missing", [](auto& j) { j.erase("notify_sound"); }, "missing field `notify_sound`"},
      {"on top null", [](auto& j) { j["always_on_top"] = nullptr; },
       "invalid type for `always_on_top`: expected a boolean"},
      {"toggle as text", [](auto& j) { j["notify_on_timer_toggle"] = "true"; },
       "invalid type for `notify_on_timer_toggle`: expected a boolean"},
      {"unknown mode", [](auto& j) { j["dock_icon_mode"] = "tray"; },
       "unknown variant `tray`, expected one of `dock_and_menu_bar`, `menu_bar_only`, `dock_only`"},
      {"six days", [](auto& j) { j["reminders"]["days"] = {true, true, true, true, true, true}; },
       "invalid length 6 for `days`, expected 7"},
      {"minutes past 16 bits", [](auto& j) { j["reminders"]["from_minutes"] = 70000; },
       "value of `from_minutes` out of range"},
      {"reminders null", [](auto& j) { j["reminders"] = nullptr; }, "invalid type for `reminders`: expected an object"},
  };
  for (const auto& c : cases) {
    auto j = full_patch();
    c.change(j);
    auto r = commands::ui_prefs_patch_from_json(j);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.reason) << c.name;
  }
}

TEST_F(Commands, SetUiPrefsStoresTheSixAndPutsThemIntoEffect) {
  ASSERT_TRUE(app::modify(app::manifest_path(tmp.path()), [](app::SettingsManifest& m) {
    m.version = 0;
    m.device_id = "dev";
    m.client.autostart_enabled = true;
    m.client.privacy_accepted_version = 1;
    m.client.compact_mode = true;
  }));
  create_main(true);
  ASSERT_TRUE(build_tray());
  auto patch = commands::ui_prefs_patch_from_json(full_patch());
  ASSERT_TRUE(patch);
  patch->always_on_top = false;  // takes the main window off the top although the compact layout is on

  ASSERT_TRUE(commands::cmd_set_ui_prefs(context_of(app), *patch));
  const auto m = manifest();
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.device_id, "dev");
  EXPECT_TRUE(m.client.autostart_enabled);
  EXPECT_EQ(m.client.privacy_accepted_version, 1u);
  EXPECT_TRUE(m.client.compact_mode);
  EXPECT_FALSE(m.client.notify_sound);
  EXPECT_EQ(m.client.dock_icon_mode, app::DockIconMode::DockOnly);
  EXPECT_TRUE(m.client.reminders.enabled);
  EXPECT_FALSE(windows.state("main")->options.always_on_top);
  EXPECT_FALSE(tray->visible());
  ASSERT_EQ(events.named("client-prefs-changed").size(), 1u);
  EXPECT_EQ(events.named("client-prefs-changed")[0].text(), "null");

  patch->dock_icon_mode = app::DockIconMode::MenuBarOnly;
  ASSERT_TRUE(commands::cmd_set_ui_prefs(context_of(app), *patch));
  EXPECT_TRUE(tray->visible());
}

TEST_F(Commands, SetUiPrefsThatCannotSaveChangesNothingElse) {
  create_main(true);
  fs::create_directories(app::manifest_path(tmp.path()));  // a directory where the file should be
  auto patch = commands::ui_prefs_patch_from_json(full_patch());
  ASSERT_TRUE(patch);
  EXPECT_FALSE(commands::cmd_set_ui_prefs(context_of(app), *patch));
  EXPECT_TRUE(events.emitted().empty());
  EXPECT_FALSE(windows.state("main")->options.always_on_top);
}

TEST_F(Commands, CompactModeIsStoredThenApplied) {
  // No main window: stored, success, no event.
  ASSERT_TRUE(commands::cmd_set_compact_mode(context_of(app), true));
  EXPECT_TRUE(manifest().client.compact_mode);
  EXPECT_TRUE(events.emitted().empty());

  create_main(true);
  windows.clear_calls();
  ASSERT_TRUE(commands::cmd_set_compact_mode(context_of(app), true));
  EXPECT_EQ(changes("main"), (Strings{"set_min_size main 320x132", "set_max_size main 320x132", "set_size main 320x132",
                                      "set_resizable main false", "set_always_on_top main true"}));
  EXPECT_EQ(events.named("compact-mode-changed").back().text(), "true");

  // A failing middle step ends the layout change there: the stored value stays, no event.
  events.clear();
  windows.clear_calls();
  windows.fail_call("set_max_size main 410x580", "max refused");
  EXPECT_EQ(commands::cmd_set_compact_mode(context_of(app), false), refused("max refused"));
  EXPECT_EQ(changes("main"), (Strings{"set_min_size main 300x300", "set_max_size main 410x580"}));
  EXPECT_FALSE(manifest().client.compact_mode);
  EXPECT_TRUE(events.emitted().empty());
}

// Two commands writing their own fields of the manifest at the same time keep both changes.
TEST_F(Commands, ConcurrentPreferenceWritersLoseNothing) {
  auto patch = commands::ui_prefs_patch_from_json(full_patch());
  ASSERT_TRUE(patch);
  std::thread a([&] {
    for (int i = 0; i < 30; ++i) {
      patch->reminders.idle_threshold_minutes = static_cast<std::uint32_t>(i);
      ASSERT_TRUE(commands::cmd_set_ui_prefs(context_of(app), *patch));
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(commands::cmd_set_compact_mode(context_of(app), i % 2 == 0));
  });
  a.join();
  b.join();
  const auto m = manifest();
  EXPECT_EQ(m.client.reminders.idle_threshold_minutes, 29u);
  EXPECT_FALSE(m.client.compact_mode);
  EXPECT_FALSE(m.client.notify_sound);
}

// ---- autostart

TEST_F(Commands, AutostartFollowsTheEntry) {
  // The handle as it is at the call (the test swaps the plug-in).
  auto ctx = [&] { return context_of(app); };
  EXPECT_FALSE(commands::cmd_autostart_enable(ctx(), {}));  // no plug-in in this process
  test::FakeAutostart entry;
  app.autostart = &entry;

  ASSERT_TRUE(commands::cmd_autostart_enable(ctx(), {}));
  EXPECT_TRUE(manifest().client.autostart_enabled);
  EXPECT_EQ(commands::cmd_autostart_is_enabled(ctx(), {}), json::OrderedJson(true));

  // The entry removed by hand: the query says so and the preference follows.
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(commands::cmd_autostart_is_enabled(ctx(), {}), json::OrderedJson(false));
  EXPECT_FALSE(manifest().client.autostart_enabled);

  // A failing plug-in is the error, and the preference keeps its value.
  entry.fail("no autostart directory");
  EXPECT_EQ(commands::cmd_autostart_enable(ctx(), {}), refused("no autostart directory"));
  EXPECT_FALSE(manifest().client.autostart_enabled);
  ASSERT_TRUE(app::modify(app::manifest_path(tmp.path()), [](auto& m) { m.client.autostart_enabled = true; }));
  EXPECT_EQ(commands::cmd_autostart_disable(ctx(), {}), refused("no autostart directory"));
  EXPECT_TRUE(manifest().client.autostart_enabled);
}

// ---- updates, with a scripted updater

struct Script {
  std::mutex mu;
  std::optional<std::string> offered;
  std::optional<std::string> check_error;
  std::vector<std::uint64_t> chunks;
  std::uint64_t total = 0;
  std::optional<std::string> install_error;
  std::function<void()> during_install;
  int installs = 0;
};

class ScriptedChecker final : public app::UpdateChecker {
 public:
  explicit ScriptedChecker(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::optional<std::string>> check() override {
    if (s_->check_error) return fail(*s_->check_error);
    return s_->offered;
  }
  Result<void> download_and_install(const ChunkFn& on_chunk, const std::function<void()>& on_finish) override {
    ++s_->installs;
    for (auto c : s_->chunks) on_chunk(c, s_->total);
    on_finish();
    if (s_->during_install) s_->during_install();
    if (s_->install_error) return fail(*s_->install_error);
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedPlugin final : public app::UpdaterPlugin {
 public:
  explicit ScriptedPlugin(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<app::UpdateChecker>> build() const override {
    return std::unique_ptr<app::UpdateChecker>(std::make_unique<ScriptedChecker>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

class RecordingReporter final : public crash::CrashReporter {
 public:
  std::string capture_message(std::string_view message, crash::Level level, const crash::Scope&) override {
    std::lock_guard lock(mu);
    messages.emplace_back(std::string(message), level);
    return "id";
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::mutex mu;
  std::vector<std::pair<std::string, crash::Level>> messages;
};

// Runs a command whose answer the test does not look at (a spawned task holds no reference into the test).
rt::Task<void> dropping_answer(rt::Task<commands::Answer> command) {
  (void)co_await std::move(command);
}

class Updates : public Commands {
 protected:
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  void SetUp() override {
    app.updater = std::make_shared<ScriptedPlugin>(script);
    app.reporter = reporter;
  }
  commands::Answer install() { return runtime.block_on(commands::cmd_download_and_install(context_of(app), {})); }
  Strings progress() {
    Strings out;
    for (const auto& e : events.named("update-progress")) out.push_back(e.text());
    return out;
  }
};

TEST_F(Updates, CheckAnswersWithoutTouchingState) {
  app::PendingUpdateState pending;
  app.registry->pending_update.set(pending);
  auto none = runtime.block_on(commands::cmd_check_for_updates(context_of(app), {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(json::dump(*none), R"({"currentVersion":"1.0.33","updateAvailable":false,"newVersion":null})");
  script->offered = "1.0.34";
  auto found = runtime.block_on(commands::cmd_check_for_updates(context_of(app), {}));
  ASSERT_TRUE(found);
  EXPECT_EQ(json::dump(*found), R"({"currentVersion":"1.0.33","updateAvailable":true,"newVersion":"1.0.34"})");
  EXPECT_EQ(commands::cmd_get_pending_update(context_of(app), {}),
            json::OrderedJson(nullptr));  // only background checks fill it
  EXPECT_TRUE(events.emitted().empty());
  pending.version.set(std::string("1.0.35"));
  EXPECT_EQ(commands::cmd_get_pending_update(context_of(app), {}), json::OrderedJson("1.0.35"));

  script->check_error = "feed unreachable";
  EXPECT_EQ(runtime.block_on(commands::cmd_check_for_updates(context_of(app), {})), refused("feed unreachable"));
}

TEST_F(Updates, ProgressPerChunkThenRestartAfterTheSessionIsStopped) {
  // Nothing offered: null, nothing emitted.
  EXPECT_EQ(install(), json::OrderedJson(nullptr));
  EXPECT_TRUE(events.emitted().empty());
  EXPECT_EQ(script->installs, 0);

  register_all();
  timer.tracking.store(true);
  script->offered = "1.0.34";
  script->chunks = {100, 200, 50};
  script->total = 350;
  bool restarted_before_stop = false;
  runtime.spawn(dropping_answer(commands::cmd_download_and_install(context_of(app), {})));
  // The session is stopped after the install and before the restart.
  auto stop = next_sent();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(test::is_stop(*stop));
  restarted_before_stop = lifecycle.restarts() > 0;
  timer.stop_done->notify_waiters();
  ASSERT_TRUE(test::wait_until([&] { return lifecycle.restarts() == 1; }));
  EXPECT_FALSE(restarted_before_stop);
  EXPECT_EQ(progress(), (Strings{R"({"downloaded":100,"total":350})", R"({"downloaded":300,"total":350})",
                                 R"({"downloaded":350,"total":350})"}));
  EXPECT_TRUE(reporter->messages.empty());
}

TEST_F(Updates, FailureIsReportedAndTheProgramKeepsRunning) {
  script->offered = "1.0.34";
  script->chunks = {10};
  script->install_error = "signature verification failed";
  log::Capture logs;
  EXPECT_EQ(install(), refused("signature verification failed"));
  EXPECT_EQ(lifecycle.restarts(), 0);
  ASSERT_EQ(reporter->messages.size(), 1u);
  EXPECT_EQ(reporter->messages[0].first, "Update install failed: signature verification failed");
  EXPECT_EQ(reporter->messages[0].second, crash::Level::Error);
  EXPECT_EQ(logs.messages("kelvaro_lib::app::commands"),
            (Strings{"[updater] downloading update 1.0.34", "[updater] download complete, installing"}));
}

TEST_F(Updates, ASecondInstallWhileOneRunsIsRefused) {
  script->offered = "1.0.34";
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  script->during_install = [&] {
    entered.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return install(); });
  entered.get_future().wait();
  script->during_install = {};
  EXPECT_EQ(runtime.block_on(commands::cmd_download_and_install(context_of(app), {})),
            refused(commands::kInstallRunningText));
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(script->installs, 1);
  // Once the first is over, the next call may install again.
  EXPECT_TRUE(install());
  EXPECT_EQ(script->installs, 2);
}

// ---- updates, against a loopback feed signed by the real minisign

class RealUpdates : public Commands {
 protected:
  test::HttpRecorder server;
  test::MinisignSigner signer{tmp / "keys"};
  fs::path target = tmp / "Kelvaro-installed";
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();

  void SetUp() override {
    std::ofstream(target, std::ios::binary) << "old program";
    app.updater =
        app::make_updater_plugin({{server.base_url() + "/latest.json"}, signer.pub_base64()}, "1.0.33", target);
    app.reporter = reporter;
  }
  void publish(const std::string& package, const std::string& signature, bool with_length) {
    const std::string feed = R"({"version":"1.0.34","notes":"","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
                             updater::current_platform_key() + R"(":{"url":")" + server.base_url() +
                             R"(/pkg","signature":")" + crypto::base64_encode(signature) + R"("}}})";
    server.set_route("/latest.json", 200, feed);
    if (with_length)
      server.set_route("/pkg", 200, package, "application/octet-stream");
    else
      server.set_route_without_length("/pkg", 200, package);
  }
  std::string installed() {
    std::ifstream in(target, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // downloaded grows with every event and ends at `size`; every total is `total`.
  void expect_progress(std::uint64_t size, std::uint64_t total) {
    const auto got = events.named("update-progress");
    ASSERT_FALSE(got.empty());
    std::uint64_t last = 0;
    for (const auto& e : got) {
      EXPECT_EQ(e.payload.begin().key(), "downloaded");
      EXPECT_GT(e.payload["downloaded"].get<std::uint64_t>(), last);
      last = e.payload["downloaded"].get<std::uint64_t>();
      EXPECT_EQ(e.payload["total"].get<std::uint64_t>(), total);
    }
    EXPECT_EQ(last, size);
  }
};

TEST_F(RealUpdates, GoodPackageInstalledWithProgressAfterTheSessionWasStored) {
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "without Content-Length");
    AppHarness h;
    h.app.updater = app.updater;
    h.app.reporter = reporter;
    h.register_all();
    h.timer.tracking.store(true);
    const std::string package(300000, with_length ? 'L' : 'N');
    publish(package, signer.sign(package), with_length);
    h.runtime.spawn(dropping_answer(commands::cmd_download_and_install(context_of(h.app), {})));
    auto stop = h.next_sent();
    ASSERT_TRUE(stop);
    EXPECT_TRUE(test::is_stop(*stop));
    EXPECT_EQ(installed(), package);  // installed before the session is stopped and the program restarted
    EXPECT_EQ(h.lifecycle.restarts(), 0);
    h.timer.stop_done->notify_waiters();
    ASSERT_TRUE(test::wait_until([&] { return h.lifecycle.restarts() == 1; }));
    const auto got = h.events.named("update-progress");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().text(), R"({"downloaded":300000,"total":)" + std::string(with_length ? "300000" : "0") + "}");
    for (const auto& e : got) EXPECT_EQ(e.payload["total"].get<std::uint64_t>(), with_length ? 300000u : 0u);
  }
}

TEST_F(RealUpdates, TamperedPackageIsRefusedWithNothingReplaced) {
  const std::string package = "new program";
  publish(package + " with a trojan", signer.sign(package), true);
  EXPECT_EQ(runtime.block_on(commands::cmd_download_and_install(context_of(app), {})),
            refused("signature verification failed"));
  EXPECT_EQ(installed(), "old program");
  EXPECT_EQ(lifecycle.restarts(), 0);
  ASSERT_EQ(reporter->messages.size(), 1u);
  EXPECT_EQ(reporter->messages[0].first, "Update install failed: signature verification failed");
  expect_progress(package.size() + 14, package.size() + 14);
}

}  // namespace
