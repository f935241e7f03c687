#include "timer/wall_alarm.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvaro::test {
namespace {

using namespace std::chrono_literals;

// A directory holding two zone files and a "localtime" link to the first, as /etc does.
class SystemWallAlarm : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir / "zone-a", "a");
    write(dir / "zone-b", "b");
    std::filesystem::create_symlink(dir / "zone-a", dir / "localtime");
    alarm = timer::system_wall_alarm(runtime.executor(), dir / "localtime");
    ASSERT_TRUE(alarm);
  }
  void TearDown() override { runtime.stop(); }

  static void write(const std::filesystem::path& p, const char* text) { std::ofstream(p) << text; }
  // Armed an hour ahead: only a change can ring it.
  void arm_far() { arm(std::chrono::system_clock::now() + 1h); }
  void arm(UtcTime at) {
    rang = std::make_shared<std::atomic<int>>(0);
    alarm->arm(at, [r = rang] { ++*r; });
  }
  bool rings() {
    return wait_until([&] { return rang->load() > 0; }, 5s);
  }

  rt::Runtime runtime{1, 1};
  TempDir dir;
  std::shared_ptr<timer::WallAlarm> alarm;
  std::shared_ptr<std::atomic<int>> rang;
};

TEST_F(SystemWallAlarm, RingsOnceAtItsInstant) {
  const UtcTime at = std::chrono::system_clock::now() + 50ms;
  std::atomic<std::int64_t> rung_at{0};
  rang = std::make_shared<std::atomic<int>>(0);
  alarm->arm(at, [&, r = rang] {
    rung_at = std::chrono::system_clock::now().time_since_epoch().count();
    ++*r;
  });
  ASSERT_TRUE(rings());
  EXPECT_GE(rung_at.load(), at.time_since_epoch().count());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rang->load(), 1);
  // An instant already past rings at once.
  arm(std::chrono::system_clock::now() - 1s);
  EXPECT_TRUE(rings());
}

// The link renamed over by one to another zone (as the system's time settings do), the file it names rewritten,
// the link removed and made again: each rings, and the watch follows the link to the file it names now.
TEST_F(SystemWallAlarm, AChangedZoneFileRings) {
  arm_far();
  std::filesystem::create_symlink(dir / "zone-b", dir / "localtime.new");
  std::filesystem::rename(dir / "localtime.new", dir / "localtime");
  EXPECT_TRUE(rings());

  arm_far();
  write(dir / "zone-b", "b, new rules");
  EXPECT_TRUE(rings());

  arm_far();
  std::filesystem::remove(dir / "localtime");
  EXPECT_TRUE(rings());
  arm_far();
  std::filesystem::create_symlink(dir / "zone-a", dir / "localtime");
  EXPECT_TRUE(rings());
}

TEST_F(SystemWallAlarm, ADisarmedAlarmAndOtherFilesRingNothing) {
  arm(std::chrono::system_clock::now() + 30ms);
  alarm->disarm();
  std::this_thread::sleep_for(200ms);  // well past the instant
  EXPECT_EQ(rang->load(), 0);
  arm_far();
  write(dir / "other", "x");
  std::filesystem::rename(dir / "other", dir / "other.old");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rang->load(), 0);
}

}  // namespace
}  // namespace kelvaro::test
