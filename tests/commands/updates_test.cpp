// The update commands: checking, the pending update, and installing with progress, the session stopped and a
// restart; against a scripted updater and against a loopback feed signed by the real minisign.
#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/update_check.hpp"
#include "app_harness.hpp"
#include "command_context.hpp"
#include "commands/arguments.hpp"
#include "commands/updates.hpp"
#include "http_recorder.hpp"
#include "minisign_signer.hpp"

using namespace kelvaro;
using test::AppHarness;
using test::context_of;
using test::refused;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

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

class Updates : public ::testing::Test, public AppHarness {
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

class RealUpdates : public ::testing::Test, public AppHarness {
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
