// The application tracker's passes, with a recording store and a test clock.
#include "app_tracker/actor.hpp"

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::app_tracker {
namespace {

using namespace std::chrono_literals;

struct Row {
  std::int64_t slot;
  AppKey key;
  std::int64_t secs;
  std::string started_at;
};

class RecordingStore final : public UsageStore {
 public:
  Result<void> insert(std::int64_t slot, const AppKey& key, const Accum& total) override {
    if (failing) return fail("database is locked");
    rows.push_back({slot, key, total.duration_secs, total.started_at});
    return {};
  }
  bool failing = false;
  std::vector<Row> rows;
};

class AppTrackerTest : public ::testing::Test {
 protected:
  AppTrackerTest() {
    tracking_.store(true);
    slot_.set(7);
    touch();
  }
  AppTracker make() {
    return AppTracker({store_, tracking_, slot_, [this] { return settings_; }, active_, last_activity_, clock_});
  }
  void touch() { last_activity_->store(static_cast<std::uint64_t>(timefmt::unix_seconds(clock_->utc_now()))); }
  // One pass started by the interval, with the sample given.
  bool pass(AppTracker& t, const SampleOutcome& sample, bool flush_request = false) {
    auto start = t.begin_pass(flush_request);
    if (start.take_sample) t.finish_pass(sample);
    clock_->advance(5s);
    touch();
    return start.take_sample;
  }

  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  TrackingFlag tracking_;
  CurrentSlotCell slot_;
  TrackerSettings settings_;
  ActiveAppCell active_;
  models::Cell<std::uint64_t> last_activity_ = models::make_cell<std::uint64_t>(0);
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  log::Capture capture_;
};

const OsSample kEditor{"Code", "main.cpp", std::nullopt};

TEST_F(AppTrackerTest, TwelveSamplesMakeOneMinuteRow) {
  auto t = make();
  const auto first = timefmt::rfc3339_full(clock_->utc_now());
  for (int i = 0; i < 11; ++i) pass(t, kEditor);
  EXPECT_TRUE(store_->rows.empty());
  pass(t, kEditor);
  ASSERT_EQ(store_->rows.size(), 1u);
  EXPECT_EQ(store_->rows[0].slot, 7);
  EXPECT_EQ(store_->rows[0].key, (AppKey{"Code", "main.cpp", std::nullopt}));
  EXPECT_EQ(store_->rows[0].secs, 60);
  EXPECT_EQ(store_->rows[0].started_at, first);
  EXPECT_EQ(active_.get(), "Code");
  // A thirteenth starts a new total with its own start time.
  pass(t, kEditor);
  ASSERT_EQ(t.map().size(), 1u);
  EXPECT_EQ(t.map().begin()->second.duration_secs, 5);
  EXPECT_NE(t.map().begin()->second.started_at, first);
}

TEST_F(AppTrackerTest, NothingIsRecordedWithoutSessionOrSlot) {
  auto t = make();
  active_.set("Previous");
  tracking_.store(false);
  EXPECT_FALSE(pass(t, kEditor));
  tracking_.store(true);
  slot_.set(std::nullopt);
  EXPECT_FALSE(pass(t, kEditor));
  EXPECT_TRUE(t.map().empty());
  EXPECT_EQ(active_.get(), "Previous");
}

TEST_F(AppTrackerTest, OwnWindowsAndIdleMembersAreSkipped) {
  struct Case {
    const char* app;
    std::int64_t idle_secs;
    bool recorded;
  };
  const Case cases[] = {
      {"Kelvaro", 0, false}, {"kELVARO-helper", 0, false}, {"Code", 6, false}, {"Code", 5, true}, {"Code", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " idle " + std::to_string(c.idle_secs));
    auto t = make();
    active_.set("Before");
    const auto now = timefmt::unix_seconds(clock_->utc_now());
    last_activity_->store(static_cast<std::uint64_t>(now - c.idle_secs));
    t.begin_pass(false);
    t.finish_pass(OsSample{c.app, "t", std::nullopt});
    EXPECT_EQ(t.map().size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(active_.get(), c.recorded ? c.app : "");
  }
}

TEST_F(AppTrackerTest, NoInputSinceStartRecordsNothing) {
  last_activity_->store(0);
  auto t = make();
  t.begin_pass(false);
  t.finish_pass(kEditor);
  EXPECT_TRUE(t.map().empty());
}

TEST_F(AppTrackerTest, AddressesKeptAsHostUnlessFullUrlsAreOn) {
  const OsSample browser{"Firefox", "Docs", "  https://docs.example.com:8443/a?b=1  "};
  auto t = make();
  t.begin_pass(false);
  t.finish_pass(browser);
  EXPECT_EQ(t.map().begin()->first.url, "docs.example.com");

  settings_.full_url_tracking_enabled = true;
  auto full = make();
  full.begin_pass(false);
  full.finish_pass(browser);
  EXPECT_EQ(full.map().begin()->first.url, browser.url);  // exactly as sampled, untrimmed
}

TEST_F(AppTrackerTest, AFailedInsertIsRetriedAndDroppedAtTheSlotChange) {
  auto t = make();
  store_->failing = true;
  for (int i = 0; i < 12; ++i) pass(t, kEditor);
  EXPECT_EQ(t.recorded(), 12u);
  store_->failing = false;
  pass(t, kEditor);  // the next recorded sample tries again
  ASSERT_EQ(store_->rows.size(), 1u);
  EXPECT_EQ(store_->rows[0].secs, 65);
  EXPECT_EQ(t.recorded(), 0u);

  pass(t, kEditor);
  store_->failing = true;
  slot_.set(8);
  pass(t, kEditor);  // slot change: the flush to 7 fails, the total is dropped, not carried to 8
  store_->failing = false;
  bool warned = false;
  for (auto& m : capture_.messages("kelvaro_lib::app_tracker::actor")) {
    warned = warned || m == "[app_tracker] dropping 1 app_usage entry that failed to flush to slot 7 on slot change "
                            "— not leaking to the next slot";
  }
  EXPECT_TRUE(warned);
  ASSERT_EQ(t.map().size(), 1u);
  EXPECT_EQ(t.map().begin()->second.duration_secs, 5);  // only the sample taken in slot 8
}

TEST_F(AppTrackerTest, FlushRequests) {
  auto t = make();
  pass(t, kEditor);
  pass(t, kEditor);
  auto start = t.begin_pass(true);
  EXPECT_TRUE(start.wake_flush_done);
  ASSERT_EQ(store_->rows.size(), 1u);
  EXPECT_EQ(store_->rows[0].secs, 10);

  // Without an open slot the request is answered at once, writing nothing.
  slot_.set(std::nullopt);
  auto none = t.begin_pass(true);
  EXPECT_TRUE(none.wake_flush_done);
  EXPECT_FALSE(none.take_sample);
  EXPECT_EQ(store_->rows.size(), 1u);
}

TEST_F(AppTrackerTest, SwitchingApplicationTrackingOff) {
  auto t = make();
  pass(t, kEditor);
  settings_.app_tracking_enabled = false;
  EXPECT_FALSE(pass(t, kEditor));  // writes what was collected and stops sampling
  ASSERT_EQ(store_->rows.size(), 1u);
  EXPECT_EQ(active_.get(), "");
  EXPECT_FALSE(pass(t, kEditor));
  EXPECT_EQ(store_->rows.size(), 1u);
  settings_.app_tracking_enabled = true;
  EXPECT_TRUE(pass(t, kEditor));
  EXPECT_EQ(t.map().begin()->second.duration_secs, 5);
}

TEST_F(AppTrackerTest, FailedSamplesAreCountedAndLogged) {
  auto t = make();
  active_.set("Code");
  for (int i = 0; i < 7; ++i) pass(t, tl::unexpected(SampleError::Timeout));
  std::vector<std::string> warnings;
  for (auto& m : capture_.messages("kelvaro_lib::app_tracker::actor")) {
    if (m.starts_with("[app_tracker] sample failed")) warnings.push_back(m);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[app_tracker] sample failed (#1): Timeout", "[app_tracker] sample failed (#2): Timeout",
                          "[app_tracker] sample failed (#3): Timeout", "[app_tracker] sample failed (#6): Timeout"}));
  EXPECT_EQ(active_.get(), "Code");
}

// A window the source cannot name (a native Wayland window seen through X11): nothing is recorded, the active
// application is cleared, and no failure is logged at every sample (the source says it once).
TEST_F(AppTrackerTest, AnUnnamedWindowRecordsNothingAndIsNoFailure) {
  auto t = make();
  pass(t, kEditor);
  for (int i = 0; i < 7; ++i) pass(t, tl::unexpected(SampleError::Unnamed));
  EXPECT_EQ(active_.get(), "");
  ASSERT_EQ(t.map().size(), 1u);
  EXPECT_EQ(t.map().begin()->second.duration_secs, 5);
  for (auto& m : capture_.messages("kelvaro_lib::app_tracker::actor")) {
    EXPECT_FALSE(m.starts_with("[app_tracker] sample failed")) << m;
  }
}

}  // namespace
}  // namespace kelvaro::app_tracker

namespace kelvaro::app_tracker {
namespace {

class FixedEditor final : public SampleSource {
 public:
  SourceOutcome sample() override { return kEditor; }
};

TEST_F(AppTrackerTest, TheActorAnswersFlushRequestsOnTheRuntime) {
  ::unsetenv("KELVARO_OS_HELPER");
  rt::Runtime runtime(2, 1);
  auto request = std::make_shared<rt::Notify>();
  auto done = std::make_shared<rt::WaitSignal>();
  AppTrackerActorInputs inputs;
  inputs.tracker = {store_, tracking_, slot_, [this] { return settings_; }, active_, last_activity_, clock_};
  inputs.flush_request = request;
  inputs.flush_done = done;
  inputs.sampler.in_process = [] { return std::make_unique<FixedEditor>(); };
  // Only the first tick, at once, falls inside the test: every row then comes from a flush request.
  inputs.period = std::chrono::hours(1);
  runtime.spawn(app_tracker_actor(inputs));

  ASSERT_TRUE(test::wait_until([&] { return active_.get() == "Code"; }));
  // The timer's side of the hand-shake: register, signal, wait at most 2 s.
  const auto flush_and_wait = [&] {
    return runtime.block_on([&]() -> rt::Task<bool> {
      auto waiter = done->register_waiter();
      request->notify_one();
      co_return co_await waiter.wait_for(std::chrono::seconds(2));
    }());
  };
  EXPECT_TRUE(flush_and_wait());
  // Without an open slot the answer still comes.
  slot_.set(std::nullopt);
  EXPECT_TRUE(flush_and_wait());

  // The store is read only once the actor can no longer write to it. The request wrote the first tick's sample;
  // the sample that the request's pass took went to slot 7 when the slot closed.
  runtime.stop();
  ASSERT_EQ(store_->rows.size(), 2u);
  for (const auto& row : store_->rows) {
    EXPECT_EQ(row.slot, 7);
    EXPECT_EQ(row.key, (AppKey{"Code", "main.cpp", std::nullopt}));
    EXPECT_EQ(row.secs, 5);
  }
}

// Settings that throw when read cost those passes only: the actor then samples as before.
TEST_F(AppTrackerTest, APassThatThrowsEndsOnlyThatPass) {
  ::unsetenv("KELVARO_OS_HELPER");
  rt::Runtime runtime(2, 1);
  auto reads = std::make_shared<std::atomic<int>>(0);
  AppTrackerActorInputs inputs;
  inputs.tracker = {store_,
                    tracking_,
                    slot_,
                    [this, reads] {
                      if (reads->fetch_add(1) < 3) throw std::runtime_error("settings unreadable");
                      return settings_;
                    },
                    active_,
                    last_activity_,
                    clock_};
  inputs.flush_request = std::make_shared<rt::Notify>();
  inputs.flush_done = std::make_shared<rt::WaitSignal>();
  inputs.sampler.in_process = [] { return std::make_unique<FixedEditor>(); };
  inputs.period = std::chrono::milliseconds(5);
  runtime.spawn(app_tracker_actor(inputs));
  EXPECT_TRUE(test::wait_until([&] { return active_.get() == "Code"; }));
  runtime.stop();
  EXPECT_GE(reads->load(), 4);
}

}  // namespace
}  // namespace kelvaro::app_tracker
