// Set-up over the shell's fakes and a real store: what starts when, consent before tracking, the exits, the client
// preferences, and the dispatcher's routing into the timer's queue.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include "app/instance_lock.hpp"
#include "app/settings_manifest.hpp"
#include "db/db.hpp"
#include "db/models/profile_auth.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "platform/base/log.hpp"
#include "program/dispatcher.hpp"
#include "program/setup.hpp"
#include "shell_fakes.hpp"
#include "test_support.hpp"

using namespace kelvaro;
namespace klog = kelvaro::log;

namespace {

// Records each start of the tracking half with what was registered at that moment.
class Recorder final : public program::Launcher {
 public:
  void start_timer(const app::AppHandle& app, const program::SharedObjects& shared,
                   timer::TimerCommandReceiver commands) override {
    auto open = shared.pool.with_connection(
        [](db::Connection& c) { return c.query_i64("SELECT COUNT(*) FROM time_slots WHERE synced = 2"); });
    std::lock_guard lock(mu_);
    open_rows_at_timer_start = open && *open ? **open : -1;
    sync_woken_before_timer = shared.timer.sync_wake->try_take();
    given.emplace(shared);
    receiver.emplace(std::move(commands));
    note(app, "start_timer");
  }
  Result<void> start_capture(const app::AppHandle& app, const program::SharedObjects&) override {
    std::lock_guard lock(mu_);
    note(app, "start_capture");
    if (capture_error) return fail(*capture_error);
    return {};
  }
  void start_sync(const app::AppHandle& app, const program::SharedObjects&,
                  const app::OnlineStatusCache& online) override {
    std::lock_guard lock(mu_);
    // The cell the loop writes is the registered one, and nothing is known before the first probe.
    if (const auto registered = app.registry->online_status.get()) {
      online_unknown_at_sync_start = !registered->get().has_value();
      online.set(true);
      sync_writes_registered_cell = registered->get() == std::optional<bool>(true);
      online.set(std::nullopt);
    }
    note(app, "start_sync");
  }
  void start_presence(const app::AppHandle& app, const program::SharedObjects&) override {
    std::lock_guard lock(mu_);
    note(app, "start_presence");
  }
  void start_refreshers(const app::AppHandle& app, const program::SharedObjects&) override {
    std::lock_guard lock(mu_);
    note(app, "start_refreshers");
  }
  Result<void> build_tray(const app::AppHandle& app) override {
    std::lock_guard lock(mu_);
    note(app, "build_tray");
    return {};
  }
  void apply_dock_icon_mode(const app::AppHandle&, std::string_view mode) override {
    std::lock_guard lock(mu_);
    calls_.push_back("apply_dock_icon_mode " + std::string(mode));
  }
  Result<void> apply_compact_mode(const app::AppHandle&, bool compact) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string("apply_compact_mode ") + (compact ? "1" : "0"));
    if (compact_error) return fail(*compact_error);
    return {};
  }
  void start_reminders(const app::AppHandle& app, const program::SharedObjects&) override {
    std::lock_guard lock(mu_);
    note(app, "start_reminders");
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::optional<std::string> capture_error;
  std::optional<std::string> compact_error;
  std::optional<timer::TimerCommandReceiver> receiver;
  std::optional<program::SharedObjects> given;  // what the actors were handed (copies share the cells)
  std::int64_t open_rows_at_timer_start = -1;
  bool sync_woken_before_timer = false;
  bool online_unknown_at_sync_start = false;
  bool sync_writes_registered_cell = false;

 private:
  // "name timer=T pool=P": whether TimerState and the pool were registered when the step ran.
  void note(const app::AppHandle& app, const std::string& name) {
    calls_.push_back(name + " timer=" + (app.registry->timer.has() ? "1" : "0") +
                     " pool=" + (app.registry->pool.has() ? "1" : "0"));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The facts a whole start of the tracking half keeps, whatever else changes in its order: every step runs once;
// the timer's state is registered right after the timer starts and before every other step; the pool is registered
// before the steps that read it; the capture starts only after the timer, the presence actors after the capture and
// before the refreshers, and the dock mode is applied to a tray that exists.
::testing::AssertionResult IsAFullStart(const std::vector<std::string>& calls) {
  struct Step {
    std::string_view name;
    std::optional<bool> timer;  // whether the timer's state must be registered (none: either)
    std::optional<bool> pool;   // likewise the pool
  };
  const Step steps[] = {
      {"start_timer", false, false},
      {"start_capture", true, std::nullopt},
      {"start_sync", true, true},
      {"start_presence", true, true},  // the realtime and heartbeat actors
      {"start_refreshers", true, true},
      {"build_tray", true, true},
      {"apply_dock_icon_mode", std::nullopt, std::nullopt},
      {"start_reminders", true, true},
  };
  const std::pair<std::string_view, std::string_view> before[] = {
      {"start_timer", "start_capture"},       {"start_capture", "start_sync"},
      {"build_tray", "apply_dock_icon_mode"}, {"start_capture", "start_presence"},
      {"start_presence", "start_refreshers"},
  };
  const auto shown = [&] { return ::testing::PrintToString(calls); };
  if (calls.size() != std::size(steps)) return ::testing::AssertionFailure() << "not one call per step: " << shown();
  std::map<std::string_view, std::size_t> at;
  for (const Step& step : steps) {
    std::size_t found = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == step.name || calls[i].starts_with(std::string(step.name) + " ")) found = i;
    }
    if (found == calls.size()) return ::testing::AssertionFailure() << step.name << " did not run: " << shown();
    at[step.name] = found;
    const auto expect = [&](std::string_view what, std::optional<bool> registered) {
      if (!registered) return true;
      const std::string mark = std::string(what) + (*registered ? "=1" : "=0");
      return calls[found].find(mark) != std::string::npos;
    };
    if (!expect("timer", step.timer) || !expect("pool", step.pool)) {
      return ::testing::AssertionFailure() << "wrong registrations at " << calls[found] << ": " << shown();
    }
  }
  for (const auto& [first, then] : before) {
    if (at[first] > at[then]) return ::testing::AssertionFailure() << first << " after " << then << ": " << shown();
  }
  return ::testing::AssertionSuccess();
}

struct Answer {
  std::mutex mu;
  std::optional<std::pair<bool, nlohmann::json>> value;
  std::optional<std::pair<bool, nlohmann::json>> get() {
    std::lock_guard lock(mu);
    return value;
  }
};

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    klog::set_stdout(false);
    program.app = app::AppHandle{
        &windows, &events, &lifecycle, &notifier, &runtime, std::make_shared<app::Registry>(), SystemClock::shared(),
        {}};
    shell::WindowOptions main;
    main.label = "main";
    main.visible = false;
    ASSERT_TRUE(windows.create(main));
  }

  std::filesystem::path data_dir() const { return tmp.path() / "io.kelvaro.app"; }

  void store_prefs(const std::function<void(app::ClientPrefs&)>& change) {
    std::filesystem::create_directories(data_dir());
    ASSERT_TRUE(app::modify(app::manifest_path(data_dir()), [&](app::SettingsManifest& m) { change(m.client); }));
  }
  void give_consent() {
    store_prefs([](app::ClientPrefs& c) { c.privacy_accepted_version = 1; });
  }

  program::SetupEnv env() {
    return program::SetupEnv{
        .data_dir = [this]() -> Result<std::filesystem::path> { return data_dir(); },
        .start_logging = {},
        .draws_own_titlebar = [] { return false; },
        .start_update_checks = {},
        .exit_now = [this](int status) { exits.push_back(status); },
        .fatal = [this](const std::string& message) { fatals.push_back(message); },
        .launcher = launcher,
    };
  }

  // Calls the dispatcher and waits for the page's answer.
  std::pair<bool, nlohmann::json> call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto answer = std::make_shared<Answer>();
    shell::Responder reply([answer](bool ok, nlohmann::json value) {
      std::lock_guard lock(answer->mu);
      answer->value.emplace(ok, std::move(value));
    });
    EXPECT_TRUE(program::dispatch(program, {"main", command, std::move(args)}, reply)) << command;
    EXPECT_TRUE(test::wait_until([&] { return answer->get().has_value(); })) << command;
    auto got = answer->get();
    return got ? *got : std::pair<bool, nlohmann::json>{false, "no answer"};
  }

  test::TempDir tmp;
  test::FakeWindows windows;
  test::FakeEventSink events;
  test::FakeLifecycle lifecycle;
  test::FakeNotifier notifier;
  rt::Runtime runtime{2, 2};
  std::vector<int> exits;
  std::vector<std::string> fatals;
  std::shared_ptr<Recorder> launcher = std::make_shared<Recorder>();
  program::Program program;
};

TEST_F(Setup, WithConsentStartsTheTrackingHalfInOrderAfterRecovery) {
  give_consent();
  {
    // An open break left by a killed run of nobody's profile.
    auto pool = db::init_db_at(data_dir());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->with_connection([](db::Connection& c) {
      return c.exec_script(
          "INSERT INTO time_slots (project_id, started_at, duration_secs, synced, is_break, profile_id, time_type) "
          "VALUES ('p', '2026-01-01T12:00:00Z', 0, 2, 1, 0, 'BREAK')");
    }));
  }

  ASSERT_TRUE(program::setup(program, env()));

  EXPECT_TRUE(IsAFullStart(launcher->calls()));
  EXPECT_EQ(launcher->open_rows_at_timer_start, 0);
  EXPECT_TRUE(launcher->sync_woken_before_timer);
  EXPECT_TRUE(launcher->online_unknown_at_sync_start);
  EXPECT_TRUE(launcher->sync_writes_registered_cell);
  auto main = windows.state("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_FALSE(windows.exists("privacy"));
  const auto& reg = *program.app.registry;
  EXPECT_TRUE(reg.pending_update.has() && reg.tracking_settings.has() && reg.active_settings_org.has() &&
              reg.timer.has() && reg.online_status.has() && reg.pool.has());
  // The actors were handed the very cells the registry holds: the flag the timer sets is the one the settings
  // cache's audit lines read, and settings put in force through the registry reach the actors.
  ASSERT_TRUE(launcher->given && reg.tracking() && reg.tracking_settings.get() && reg.active_settings_org.get());
  EXPECT_FALSE(reg.tracking()->load());
  launcher->given->timer.tracking.store(true);
  EXPECT_TRUE(reg.tracking()->load());
  TrackingSettings pushed;
  pushed.idle_timeout_seconds = 1234;
  reg.tracking_settings.get()->set(pushed);
  EXPECT_EQ(launcher->given->tracking_settings.get(), pushed);
  reg.active_settings_org.get()->org_id.set("org-pushed");
  EXPECT_EQ(launcher->given->active_settings_org.org_id.get(), "org-pushed");
  EXPECT_EQ(program.app.data_dir, data_dir());
  EXPECT_TRUE(exits.empty());
}

// A data directory that an older release left to the umask (0755 directories, 0644 files) is owner-only once the
// program has started on it.
TEST_F(Setup, StartUpMakesAnOpenDataTreeOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  std::filesystem::create_directories(data_dir() / "logs");
  for (const auto& p : {data_dir().string() + "/logs/Kelvaro.log", data_dir().string() + "/logs/Kelvaro_x.log"}) {
    std::ofstream(p) << "old line\n";
  }
  {
    auto older = db::Pool::open(data_dir() / "kelvaro.db");
    ASSERT_TRUE(older);
    ASSERT_TRUE(older->with_connection([](db::Connection& c) { return c.exec_script("CREATE TABLE t (v)"); }));
  }
  program::SetupEnv with_logs = env();
  with_logs.start_logging = [](const std::filesystem::path& dir) { klog::init(dir); };
  auto started = program::setup(program, with_logs);
  ::umask(old_mask);
  klog::close_file();
  ASSERT_TRUE(started) << started.error().message;

  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "logs"), 0700u);
  for (const char* name :
       {"kelvaro.db", "kelvaro.db-wal", "kelvaro.db-shm", "logs/Kelvaro.log", "logs/Kelvaro_x.log"}) {
    EXPECT_EQ(mode_of(data_dir() / name), 0600u) << name;
  }
}

TEST_F(Setup, WithoutConsentNothingTracksUntilTheAcceptCommandThenStartsOnce) {
  klog::Capture capture;
  ASSERT_TRUE(program::setup(program, env()));

  EXPECT_TRUE(launcher->calls().empty());
  EXPECT_TRUE(windows.exists("privacy"));
  EXPECT_FALSE(windows.state("main")->visible);
  EXPECT_FALSE(program.app.registry->timer.has());
  EXPECT_FALSE(program.app.registry->pool.has());
  EXPECT_TRUE(program.app.registry->tracking_settings.has());
  bool gate_line = false;
  for (const auto& r : capture.records())
    gate_line |= r.message == "[privacy] no consent on this device \u2014 showing gate";
  EXPECT_TRUE(gate_line);

  EXPECT_EQ(call("cmd_accept_privacy"), std::make_pair(true, nlohmann::json(nullptr)));
  EXPECT_TRUE(IsAFullStart(launcher->calls()));
  EXPECT_TRUE(windows.state("main")->visible);
  EXPECT_FALSE(windows.exists("privacy"));
  EXPECT_EQ(app::get_privacy_accepted(data_dir()), true);

  // A second accept (a double click) stores again and starts nothing more.
  EXPECT_EQ(call("cmd_accept_privacy"), std::make_pair(true, nlohmann::json(nullptr)));
  EXPECT_TRUE(IsAFullStart(launcher->calls()));
  EXPECT_TRUE(fatals.empty());
}

TEST_F(Setup, APlainHttpServerIsWarnedOfAtStart) {
  struct Case {
    api::ApiRoot root;
    std::vector<std::string> warnings;
  };
  for (const Case& c :
       {Case{*api::ApiRoot::loopback(4242),
             {"[startup] development build without an API host: the server is http://127.0.0.1:4242/api/v1 over "
              "plain HTTP, so the sign-in and the tokens go to whichever local process listens there"}},
        Case{*api::ApiRoot::for_host("tracker.example.com"), {}}}) {
    // A fresh registry per case: the root is registered once.
    program.app.registry = std::make_shared<app::Registry>();
    program.app.registry->api_root.set(c.root);
    klog::Capture capture;
    ASSERT_TRUE(program::setup(program, env()));
    program.lock.reset();
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) {
      if (r.level == klog::Level::Warn && r.message.starts_with("[startup]")) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.root.url();
  }
  EXPECT_TRUE(exits.empty());
}

TEST_F(Setup, AFailedAcceptStartsNothingAndALaterOneStarts) {
  // A directory where the manifest should be: reading and writing it fail.
  std::filesystem::create_directories(app::manifest_path(data_dir()));
  ASSERT_TRUE(program::setup(program, env()));
  EXPECT_TRUE(windows.exists("privacy"));

  auto failed = call("cmd_accept_privacy");
  EXPECT_FALSE(failed.first);
  EXPECT_TRUE(launcher->calls().empty());
  EXPECT_FALSE(windows.state("main")->visible);

  std::filesystem::remove(app::manifest_path(data_dir()));
  EXPECT_TRUE(call("cmd_accept_privacy").first);
  EXPECT_TRUE(IsAFullStart(launcher->calls()));
}

TEST_F(Setup, ADataStoreHeldByAnotherProcessExitsZeroBeforeTheGateAndTheDatabase) {
  auto held = app::DataStoreLock::acquire(data_dir());
  ASSERT_TRUE(held);
  klog::Capture capture;

  ASSERT_TRUE(program::setup(program, env()));

  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().back().level, klog::Level::Error);
  EXPECT_EQ(capture.records().back().message,
            "[startup] another Kelvaro instance already owns this data store \u2014 exiting");
  EXPECT_FALSE(windows.exists("privacy"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "kelvaro.db"));
  EXPECT_TRUE(launcher->calls().empty());
}

// The update-check loop logs from its first moment: it starts only once the log file is open, and before the
// data-store lock, so that it runs even in a start that then finds the store taken.
TEST_F(Setup, UpdateChecksStartAfterLoggingAndBeforeTheLock) {
  struct Case {
    const char* name;
    bool store_held;
  };
  for (const Case& c : {Case{"ordinary start", false}, Case{"store held by another process", true}}) {
    SCOPED_TRACE(c.name);
    program::Program fresh;
    fresh.app = program.app;
    fresh.app.registry = std::make_shared<app::Registry>();
    std::optional<app::DataStoreLock> held;
    if (c.store_held) held.emplace(*app::DataStoreLock::acquire(data_dir()));
    std::vector<std::string> order;
    auto e = env();
    e.start_logging = [&](const std::filesystem::path&) { order.push_back("logging"); };
    e.start_update_checks = [&](const app::AppHandle& a, const app::PendingUpdateState&) {
      order.push_back(a.registry->pending_update.has() ? "update checks" : "update checks before registration");
    };
    e.exit_now = [&](int status) { order.push_back("exit " + std::to_string(status)); };
    ASSERT_TRUE(program::setup(fresh, e));
    std::vector<std::string> want = {"logging", "update checks"};
    if (c.store_held) want.push_back("exit 0");
    EXPECT_EQ(order, want);
  }
}

TEST_F(Setup, StoredClientPreferencesAreApplied) {
  store_prefs([](app::ClientPrefs& c) {
    c.privacy_accepted_version = 1;
    c.always_on_top = true;
    c.compact_mode = true;
    c.dock_icon_mode = app::DockIconMode::DockOnly;
  });
  launcher->compact_error = "boom";
  klog::Capture capture;

  ASSERT_TRUE(program::setup(program, env()));

  auto calls = launcher->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"apply_dock_icon_mode dock_only", "apply_compact_mode 1",
                                      "start_reminders timer=1 pool=1"}));
  const auto wcalls = windows.calls();
  EXPECT_NE(std::find(wcalls.begin(), wcalls.end(), "set_always_on_top main true"), wcalls.end())
      << ::testing::PrintToString(wcalls);
  bool warned = false;
  for (const auto& r : capture.records())
    warned |= r.level == klog::Level::Warn && r.message == "[compact] startup apply failed: boom";
  EXPECT_TRUE(warned);
}

TEST_F(Setup, AFatalErrorOfTheTrackingHalfStopsItThere) {
  launcher->capture_error = "failed to spawn activity listener thread: Resource temporarily unavailable";
  const std::vector<std::string> until_capture = {"start_timer timer=0 pool=0", "start_capture timer=1 pool=0"};

  // With consent set-up itself fails (the shell then ends with 101).
  give_consent();
  auto r = program::setup(program, env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, *launcher->capture_error);
  EXPECT_EQ(launcher->calls(), until_capture);
}

TEST_F(Setup, AFatalErrorAfterTheAcceptGoesToTheFatalExit) {
  launcher->capture_error = "failed to spawn activity listener thread: Resource temporarily unavailable";
  ASSERT_TRUE(program::setup(program, env()));
  EXPECT_TRUE(call("cmd_accept_privacy").first);
  EXPECT_EQ(fatals, std::vector<std::string>{*launcher->capture_error});
  EXPECT_FALSE(program.app.registry->pool.has());
}

TEST_F(Setup, TimerCommandsReachTheQueueOnceTrackingRuns) {
  // Before consent there is no timer to talk to.
  ASSERT_TRUE(program::setup(program, env()));
  auto early = call("stop_worker_timer");
  EXPECT_FALSE(early.first);
  EXPECT_EQ(early.second, "the timer is not running yet");
  EXPECT_TRUE(call("cmd_accept_privacy").first);
  ASSERT_TRUE(launcher->receiver);
  auto& queue = launcher->receiver->core().channel;

  struct Routed {
    const char* command;
    nlohmann::json args;
    timer::TimerCommand queued;
  };
  for (const Routed& r : {Routed{"start_worker_timer", {{"projectId", "p-1"}}, timer::Start{"p-1"}},
                          Routed{"stop_worker_timer", nlohmann::json::object(), timer::Stop{}},
                          Routed{"break_worker_timer", nlohmann::json::object(), timer::Break{}}}) {
    EXPECT_EQ(call(r.command, r.args), std::make_pair(true, nlohmann::json(nullptr))) << r.command;
    auto got = queue.try_receive();
    ASSERT_TRUE(got) << r.command;
    EXPECT_EQ(got->index(), r.queued.index()) << r.command;
    if (auto* start = std::get_if<timer::Start>(&*got)) {
      EXPECT_EQ(start->project_id, "p-1");
    }
  }

  // The argument layer turns away a start without a text project id; nothing is queued.
  const std::string prefix = "invalid args `projectId` for command `start_worker_timer`: ";
  for (const auto& [args, detail] :
       {std::pair{nlohmann::json::object(), "command start_worker_timer missing required key projectId"},
        std::pair{nlohmann::json{{"projectId", 5}}, "invalid type: number, expected a string"},
        std::pair{nlohmann::json{{"projectId", nullptr}}, "invalid type: null, expected a string"}}) {
    auto r = call("start_worker_timer", args);
    EXPECT_FALSE(r.first) << args;
    EXPECT_EQ(r.second, prefix + detail) << args;
  }
  EXPECT_FALSE(queue.try_receive());
}

TEST_F(Setup, UnknownCommandsStayUnknown) {
  shell::Responder reply([](bool, nlohmann::json) {});
  EXPECT_FALSE(program::dispatch(program, {"main", "cmd_not_a_command", nlohmann::json::object()}, reply));
  EXPECT_FALSE(reply.answered());
}

}  // namespace
