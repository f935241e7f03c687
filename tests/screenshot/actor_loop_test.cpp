// The actor's coroutine on the real runtime with a shortened tick: a scheduled shot becomes a row, an event and a
// stored sync wake-up.
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "platform/runtime/runtime.hpp"
#include "screenshot/actor.hpp"
#include "test_support.hpp"

namespace kelvaro::screenshot {
namespace {

class OneFileCapture final : public ScreenCapture {
 public:
  bool is_trusted() override { return true; }
  void request_access() override {}
  std::vector<MonitorResult> capture(const std::filesystem::path& dir) override {
    const auto path = dir / ("shot_" + std::to_string(n_++) + ".jpg");
    std::ofstream(path) << std::string(4096, 'x');
    return {MonitorResult(path)};
  }

 private:
  std::atomic<int> n_{0};
};

class LockedRows final : public ScreenshotRows {
 public:
  Result<std::optional<std::int64_t>> slot_at(const std::string&, std::int64_t) override { return std::nullopt; }
  Result<void> insert(std::int64_t slot, const std::string& path, const std::string&, const std::string&) override {
    std::lock_guard lock(mu_);
    rows_.emplace_back(slot, path);
    return {};
  }
  Result<std::vector<std::string>> all_file_paths() override { return std::vector<std::string>{}; }
  std::vector<std::pair<std::int64_t, std::string>> rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::int64_t, std::string>> rows_;
};

// A tracked slot 11 with one shot in each 60-tick window, a one-millisecond tick and the test's own rows and data
// directory.
ActorInputs tracked_inputs(const kelvaro::test::TempDir& data, std::shared_ptr<LockedRows> rows) {
  ActorInputs in;
  in.events = std::make_shared<test::FakeEventSink>();
  in.reporter = std::make_shared<test::RecordingReporter>();
  in.settings = [] { return ShotSettings{true, 10}; };
  in.sync_wake = std::make_shared<rt::Notify>();
  in.capture = std::make_shared<OneFileCapture>();
  in.current_profile = []() -> Result<std::optional<std::string>> { return std::optional<std::string>("u1"); };
  in.data_dir = [&data]() -> Result<std::filesystem::path> { return data.path(); };
  in.rows = std::move(rows);
  in.tick = std::chrono::milliseconds(1);
  in.current_slot.set(11);
  in.tracking.store(true);
  return in;
}

TEST(ActorLoop, ScheduledShotIsStoredAndWakesTheSyncLoop) {
  kelvaro::test::TempDir data;
  auto rows = std::make_shared<LockedRows>();
  auto events = std::make_shared<test::FakeEventSink>();
  auto wake = std::make_shared<rt::Notify>();
  ActorInputs in = tracked_inputs(data, rows);
  in.events = events;
  in.sync_wake = wake;
  {
    rt::Runtime runtime(2, 2);
    runtime.spawn(screenshot_actor(in));
    ASSERT_TRUE(kelvaro::test::wait_until([&] { return !rows->rows().empty(); }));
    in.tracking.store(false);
    runtime.stop();
  }
  const auto stored = rows->rows();
  EXPECT_EQ(stored[0].first, 11);
  EXPECT_TRUE(wake->try_take());
  ASSERT_FALSE(events->emitted().empty());
  EXPECT_EQ(events->emitted()[0].event, "screenshot-taken");
  EXPECT_EQ(events->emitted()[0].payload, stored[0].second);
}

// Settings that cannot be read for a while cost those ticks only.
TEST(ActorLoop, ATickThatThrowsEndsOnlyThatTick) {
  kelvaro::test::TempDir data;
  auto rows = std::make_shared<LockedRows>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  ActorInputs in = tracked_inputs(data, rows);
  in.settings = [reads] {
    if (reads->fetch_add(1) < 5) throw std::runtime_error("settings unreadable");
    return ShotSettings{true, 10};
  };
  rt::Runtime runtime(2, 2);
  runtime.spawn(screenshot_actor(in));
  ASSERT_TRUE(kelvaro::test::wait_until([&] { return !rows->rows().empty(); }));
  in.tracking.store(false);
  runtime.stop();
  EXPECT_GE(reads->load(), 6);
}

// While nothing records the actor reads nothing until a session starts; the session's first tick then comes at once
// and plans and takes its shots as before.
TEST(ActorLoop, RestsWhileNothingRecordsAndWakesForASession) {
  kelvaro::test::TempDir data;
  auto rows = std::make_shared<LockedRows>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<rt::WaitSignal>();
  ActorInputs in = tracked_inputs(data, rows);
  in.tracking.store(false);
  in.tracking_started = started;
  in.settings = [reads] {
    reads->fetch_add(1);
    return ShotSettings{true, 10};
  };
  rt::Runtime runtime(2, 2);
  runtime.spawn(screenshot_actor(in));
  ASSERT_TRUE(kelvaro::test::wait_until([&] { return reads->load() >= 1; }));
  // Fifty ticks' time: every one of them would read the settings.
  EXPECT_FALSE(kelvaro::test::wait_until([&] { return reads->load() >= 3; }, std::chrono::milliseconds(50)));
  in.tracking.store(true);
  started->notify_waiters();
  EXPECT_TRUE(kelvaro::test::wait_until([&] { return !rows->rows().empty(); }));
  in.tracking.store(false);
  runtime.stop();
}

}  // namespace
}  // namespace kelvaro::screenshot
