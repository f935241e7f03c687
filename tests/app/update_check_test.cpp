// Update checks: outcomes, the pending version, the focus throttle and the loop's triggers, with a fake updater.
#include "app/update_check.hpp"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_recorder.hpp"
#include "manual_sleeper.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "shell_fakes.hpp"
#include "test_clock.hpp"

using namespace kelvaro;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace klog = kelvaro::log;

namespace {

// Answers each check from a script; a build error when `build_error` is set.
class FakePlugin final : public app::UpdaterPlugin {
 public:
  std::optional<std::string> build_error;

  void answer(Result<std::optional<std::string>> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  int checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }
  Result<std::unique_ptr<app::UpdateChecker>> build() const override {
    if (build_error) return fail(*build_error);
    return std::unique_ptr<app::UpdateChecker>(std::make_unique<Checker>(const_cast<FakePlugin*>(this)));
  }

 private:
  struct Checker final : app::UpdateChecker {
    explicit Checker(FakePlugin* p) : plugin(p) {}
    Result<std::optional<std::string>> check() override {
      std::lock_guard lock(plugin->mu_);
      ++plugin->checks_;
      if (plugin->answers_.empty()) return std::optional<std::string>{};
      auto a = std::move(plugin->answers_.front());
      plugin->answers_.pop_front();
      return a;
    }
    FakePlugin* plugin;
  };
  mutable std::mutex mu_;
  std::deque<Result<std::optional<std::string>>> answers_;
  int checks_ = 0;
};

class UpdateChecks : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
  test::FakeEventSink events;
  app::PendingUpdateState pending;
  klog::Capture capture;
  app::AppHandle app;
  rt::Runtime runtime{2, 2};

  void SetUp() override {
    app.updater = plugin;
    app.events = &events;
    app.runtime = &runtime;
    app.registry = std::make_shared<app::Registry>();
    app.clock = clock;
  }

  void check(const char* trigger) { runtime.block_on(app::check_for_updates(app, pending, trigger)); }
  void focus() { runtime.block_on(app::check_for_updates_on_focus(app)); }
  std::vector<std::string> lines() const { return capture.messages("kelvaro_lib::app::update_check"); }
};

TEST_F(UpdateChecks, AFindIsKeptAndAnnouncedAndANonFindKeepsIt) {
  plugin->answer(std::optional<std::string>("1.0.34"));
  check("startup");
  EXPECT_EQ(pending.version.get(), "1.0.34");
  EXPECT_EQ(pending.last_check_secs->load(), timefmt::unix_seconds(clock->utc_now()));

  clock->advance(1800s);
  check("scheduled");  // nothing newer this time
  EXPECT_EQ(pending.version.get(), "1.0.34");

  plugin->answer(std::optional<std::string>("1.0.34"));
  check("scheduled");  // the same version again is announced again
  EXPECT_THAT(events.named("update-available"),
              ElementsAre(test::FakeEventSink::Emitted{"*", "update-available", "1.0.34"},
                          test::FakeEventSink::Emitted{"*", "update-available", "1.0.34"}));
  EXPECT_THAT(lines(), ElementsAre("[updater] checking for updates (trigger=startup)",
                                   "[updater] new version available: 1.0.34 (trigger=startup)",
                                   "[updater] checking for updates (trigger=scheduled)",
                                   "[updater] app is up to date (trigger=scheduled)",
                                   "[updater] checking for updates (trigger=scheduled)",
                                   "[updater] new version available: 1.0.34 (trigger=scheduled)"));
}

TEST_F(UpdateChecks, FailuresWarnAndChangeNothing) {
  pending.version.set("1.0.34");
  plugin->answer(fail("feed unreachable"));
  check("scheduled");
  plugin->build_error = "bad key";
  check("focus");
  EXPECT_EQ(pending.version.get(), "1.0.34");
  EXPECT_TRUE(events.emitted().empty());
  std::vector<std::string> warnings;
  for (const auto& r : capture.records()) {
    if (r.level == klog::Level::Warn) warnings.push_back(r.message);
  }
  EXPECT_THAT(warnings, ElementsAre("[updater] check error (trigger=scheduled): feed unreachable",
                                    "[updater] init error (trigger=focus): bad key"));
  // Even a failed check counts as the latest start.
  EXPECT_EQ(pending.last_check_secs->load(), timefmt::unix_seconds(clock->utc_now()));
}

TEST_F(UpdateChecks, FocusChecksWaitThreeHundredSecondsAfterTheLastStart) {
  app.registry->pending_update.set(pending);
  check("startup");
  const auto started = clock->utc_now();
  ASSERT_EQ(plugin->checks(), 1);

  struct Step {
    const char* what;
    std::chrono::seconds after_start;
    bool checks;
  };
  const Step steps[] = {
      {"200 s after the start", 200s, false},
      {"clock set back an hour", -3600s, false},
      {"still set back, 299 s past the start", 299s, false},
      {"300 s past the start", 300s, true},
  };
  for (const auto& s : steps) {
    clock->set_utc(started + s.after_start);
    const int before = plugin->checks();
    focus();
    EXPECT_EQ(plugin->checks(), before + (s.checks ? 1 : 0)) << s.what;
  }
  EXPECT_EQ(lines().back(), "[updater] app is up to date (trigger=focus)");
}

TEST_F(UpdateChecks, FocusBeforePendingStateIsRegisteredDoesNothing) {
  focus();
  EXPECT_EQ(plugin->checks(), 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(UpdateChecks, LoopChecksAtStartThenEveryHalfHourAndWarnsEachPassWithoutConfiguration) {
  app.updater = nullptr;  // the build's plug-in without feed or key
  auto sleeper = std::make_shared<test::ManualSleeper>(clock);
  runtime.spawn(app::update_check_loop(app, pending, sleeper));
  ASSERT_TRUE(sleeper->wait_requests(1));
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->advance_to_next());
  ASSERT_TRUE(sleeper->wait_requests(3));
  EXPECT_THAT(sleeper->requested(), ElementsAre(1800, 3600, 5400));
  EXPECT_THAT(lines(),
              ElementsAre("[updater] checking for updates (trigger=startup)",
                          "[updater] init error (trigger=startup): updates are not configured for this build",
                          "[updater] checking for updates (trigger=scheduled)",
                          "[updater] init error (trigger=scheduled): updates are not configured for this build",
                          "[updater] checking for updates (trigger=scheduled)",
                          "[updater] init error (trigger=scheduled): updates are not configured for this build"));
}

TEST_F(UpdateChecks, TheBuildsPluginAsksTheFeedForANewerVersion) {
  test::TempDir keys;
  const std::string keygen =
      "minisign -G -W -p '" + (keys / "k.pub").string() + "' -s '" + (keys / "k.sec").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(keygen.c_str()), 0);
  std::ifstream in(keys / "k.pub", std::ios::binary);
  std::stringstream pub;
  pub << in.rdbuf();
  test::HttpRecorder feed;
  app.updater =
      app::make_updater_plugin({{feed.base_url() + "/latest.json"}, crypto::base64_encode(pub.str())}, "1.0.33");

  struct Case {
    int status;
    std::string version;
    std::string line;
  };
  const Case cases[] = {
      {200, "1.0.34", "[updater] new version available: 1.0.34 (trigger=scheduled)"},
      {200, "1.0.33", "[updater] app is up to date (trigger=scheduled)"},
  };
  for (const auto& c : cases) {
    feed.set_route("/latest.json", c.status,
                   R"({"version":")" + c.version + R"(","notes":"","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
                       updater::current_platform_key() + R"(":{"url":")" + feed.base_url() +
                       R"(/pkg","signature":"c2ln"}}})");
    check("scheduled");
    EXPECT_EQ(lines().back(), c.line);
  }
  EXPECT_EQ(pending.version.get(), "1.0.34");
}

}  // namespace
