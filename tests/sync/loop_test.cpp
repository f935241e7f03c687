#include <gtest/gtest.h>

#include <limits>

#include "engine_fixture.hpp"
#include "sync/actor.hpp"

namespace kelvaro::sync::test {
namespace {

// The loop on the runtime, with its waits on the test clock: every wait is recorded (in seconds), moves the clock by
// its length and ends at once, until `park_after` waits were made; then the loop parks for good.
class LoopTest : public SyncFixture {
 protected:
  ~LoopTest() override { runtime.stop(); }

  void start(LoopTimers timers) {
    runtime.spawn(sync_loop(std::shared_ptr<const Engine>(&engine, [](const Engine*) {}), online, std::move(timers)));
  }
  LoopTimers test_timers(std::size_t park_after) {
    LoopTimers t;
    t.sleep = [this](rt::Duration) { return first_sleep(this); };
    t.wait_or_wake = [this, park_after](rt::Duration d) { return recorded_wait(this, d, park_after); };
    return t;
  }
  static rt::Task<void> first_sleep(LoopTest* self) {
    auto opened = self->gate.wait();
    co_await std::move(opened);
  }
  static rt::Task<bool> recorded_wait(LoopTest* self, rt::Duration d, std::size_t park_after) {
    std::size_t n = 0;
    {
      std::lock_guard lock(self->mu);
      self->waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      n = self->waits.size();
    }
    if (self->on_wait) self->on_wait(n);
    self->clock->advance(d);
    if (n >= park_after) {
      auto never = self->parked.wait();
      co_await std::move(never);
    }
    co_return false;
  }
  std::vector<std::int64_t> recorded() {
    std::lock_guard lock(mu);
    return waits;
  }
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : events.named(event)) out.push_back(e.text());
    return out;
  }

  rt::Runtime runtime{2, 2};
  OnlineStatusCache online;
  rt::Notify gate;
  rt::Notify parked;
  std::mutex mu;
  std::vector<std::int64_t> waits;
  std::function<void(std::size_t)> on_wait;
};

TEST_F(LoopTest, FailedCyclesBackOffUpToFiveMinutesAndRecoverOnce) {
  sign_in();
  insert_slot();  // every post fails in transport: the cycle fails
  // After the fourth back-off the slot is gone, so the next cycles have nothing to fail on.
  on_wait = [this](std::size_t n) {
    if (n == 4) exec("DELETE FROM time_slots");
  };
  start(test_timers(6));
  gate.notify_one();
  ASSERT_TRUE(kelvaro::test::wait_until([&] { return recorded().size() == 6; }));
  EXPECT_EQ(recorded(), (std::vector<std::int64_t>{60, 120, 240, 300, 30, 30}));
  EXPECT_EQ(payloads("sync-failed"), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(payloads("sync-recovered"), std::vector<std::string>{"null"});
  EXPECT_TRUE(logged("[sync] back-off 240s (consecutive_failures=3)"));
  EXPECT_EQ(online.get(), std::optional<bool>(true));
}

TEST(BackOff, StaysAtFiveMinutesHoweverLongTheFailuresLast) {
  EXPECT_EQ(back_off(10), std::chrono::seconds(300));
  EXPECT_EQ(back_off(std::numeric_limits<std::uint32_t>::max()), std::chrono::seconds(300));
}

TEST_F(LoopTest, StartingOfflineIsToldOnceAndNothingIsKnownBeforeTheFirstProbe) {
  sign_in();
  net->push_online(false);
  net->push_online(false);
  net->push_online(false);
  start(test_timers(2));
  EXPECT_EQ(online.get(), std::nullopt);
  gate.notify_one();
  ASSERT_TRUE(kelvaro::test::wait_until([&] { return recorded().size() == 2; }));
  EXPECT_EQ(payloads("connectivity-changed"), std::vector<std::string>{"false"});
  EXPECT_EQ(online.get(), std::optional<bool>(false));
  EXPECT_EQ(recorded(), (std::vector<std::int64_t>{30, 30}));
  EXPECT_EQ(lines(log::Level::Info),
            (std::vector<std::string>{"[sync] offline \u2014 skipping", "[sync] offline \u2014 skipping"}));
  EXPECT_TRUE(net->entries_calls().empty());
}

TEST_F(LoopTest, WakeSignalDuringABackOffStartsTheNextCycleAtOnce) {
  sign_in();
  insert_slot();
  auto wake = std::make_shared<rt::Notify>();
  LoopTimers timers = LoopTimers::real(wake);
  timers.sleep = [](rt::Duration) { return rt::sleep_for(std::chrono::milliseconds(0)); };
  start(std::move(timers));
  ASSERT_TRUE(kelvaro::test::wait_until([&] { return events.count("sync-failed") == 1; }));
  wake->notify_one();  // as the screenshot actor does after storing a shot, during the 60 s back-off
  ASSERT_TRUE(kelvaro::test::wait_until([&] { return events.count("sync-failed") == 2; }));
  EXPECT_EQ(net->entries_calls().size(), 2u);
  // The wake-up shortened the wait only: the count goes on.
  EXPECT_EQ(payloads("sync-failed"), (std::vector<std::string>{"1", "2"}));
}

// Announcements that throw cost only themselves: the loop keeps its cycles and its back-off.
TEST_F(LoopTest, AnnouncementsThatThrowDoNotEndTheLoop) {
  sign_in();
  insert_slot();  // every post fails in transport: the cycle fails
  events.throw_on("connectivity-changed");
  events.throw_on("sync-failed");
  start(test_timers(3));
  gate.notify_one();
  ASSERT_TRUE(kelvaro::test::wait_until([&] { return recorded().size() == 3; }));
  EXPECT_EQ(recorded(), (std::vector<std::int64_t>{60, 120, 240}));
  EXPECT_EQ(payloads("sync-failed"), (std::vector<std::string>{"2", "3"}));
}

}  // namespace
}  // namespace kelvaro::sync::test
