// take_screenshot's storage rules with a capture that writes files of chosen sizes and a recording row store.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"
#include "screenshot/actor.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::screenshot {
namespace {

constexpr std::string_view kActor = "kelvaro_lib::screenshot::actor";

// Each monitor: a file of `bytes` bytes, or an error text.
struct Monitor {
  std::size_t bytes;
  std::string error;
  int code = 0;  // the error's code
};

class FileCapture final : public ScreenCapture {
 public:
  std::vector<Monitor> monitors;
  bool trusted = true;
  std::function<void()> during;  // runs while "capturing"
  std::vector<std::filesystem::path> written;
  bool is_trusted() override { return trusted; }
  void request_access() override {}
  std::vector<MonitorResult> capture(const std::filesystem::path& dir) override {
    std::vector<MonitorResult> out;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (!monitors[i].error.empty()) {
        out.emplace_back(fail(monitors[i].error, monitors[i].code));
        continue;
      }
      const auto path = dir / ("screenshot_20260101_000000_m" + std::to_string(i) + "_abcd.jpg");
      std::ofstream(path, std::ios::binary) << std::string(monitors[i].bytes, 'x');
      written.push_back(path);
      out.emplace_back(path);
    }
    if (during) during();
    return out;
  }
};

class RecordingRows final : public ScreenshotRows {
 public:
  struct Row {
    std::int64_t slot;
    std::string path, taken_at, client_id;
  };
  std::vector<Row> rows;
  std::optional<std::int64_t> slot_answer;  // what the slot query finds
  bool insert_fails = false;
  Result<std::optional<std::int64_t>> slot_at(const std::string&, std::int64_t) override { return slot_answer; }
  Result<void> insert(std::int64_t slot, const std::string& path, const std::string& taken_at,
                      const std::string& id) override {
    if (insert_fails) return fail("FOREIGN KEY constraint failed");
    rows.push_back({slot, path, taken_at, id});
    return {};
  }
  Result<std::vector<std::string>> all_file_paths() override {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.path);
    return out;
  }
};

struct Fixture {
  kelvaro::test::TempDir data;
  std::shared_ptr<FileCapture> capture = std::make_shared<FileCapture>();
  std::shared_ptr<RecordingRows> rows = std::make_shared<RecordingRows>();
  std::shared_ptr<test::FakeEventSink> events = std::make_shared<test::FakeEventSink>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  TrackingFlag tracking;
  int wakes = 0;
  std::optional<std::string> profile = "u-42";

  Fixture() { tracking.store(true); }
  StoreDeps deps() {
    StoreDeps d;
    d.capture = capture;
    d.tracking = tracking;
    d.current_profile = [this]() -> Result<std::optional<std::string>> { return profile; };
    d.data_dir = [this]() -> Result<std::filesystem::path> { return data.path(); };
    d.rows = rows;
    d.events = events;
    d.wake_sync = [this] { ++wakes; };
    d.clock = clock;
    return d;
  }
  std::filesystem::path dir() const { return data.path() / "profiles" / "u-42" / "screens"; }
  bool take(bool closing = false) { return take_screenshot_blocking({"offset 12s", 5, closing}, deps()); }
};

std::vector<std::string> at_level(const log::Capture& logs, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == level && r.target == kActor) out.push_back(r.message);
  }
  return out;
}

TEST(Store, OneFailedMonitorStillStoresTheOther) {
  log::Capture logs;
  Fixture f;
  f.capture->monitors = {{5000, ""}, {0, "X11 GetImage failed"}};
  EXPECT_TRUE(f.take());
  ASSERT_EQ(f.rows->rows.size(), 1u);
  const auto& row = f.rows->rows[0];
  EXPECT_EQ(row.slot, 5);  // the query found nothing: the actor's slot
  EXPECT_EQ(row.path, f.capture->written[0].string());
  EXPECT_TRUE(uuid::is_hyphenated(row.client_id));
  EXPECT_EQ(at_level(logs, log::Level::Error),
            std::vector<std::string>{"[screenshot] capture error monitor 1 (offset 12s): X11 GetImage failed"});
  ASSERT_EQ(f.events->emitted().size(), 1u);
  EXPECT_EQ(f.events->emitted()[0].target, "main");
  EXPECT_EQ(f.events->emitted()[0].event, "screenshot-taken");
  EXPECT_EQ(f.events->emitted()[0].payload, row.path);
  EXPECT_EQ(f.wakes, 1);
}

// A capture that no back-end of this desktop can take tells the main window, with the reasons; any other failure
// does not.
TEST(Store, NoCaptureBackendTellsTheMainWindow) {
  log::Capture logs;
  Fixture f;
  const std::string why =
      "no screen capture works on this desktop: wlr-screencopy: the compositor offers no wlr-screencopy; screenshot "
      "portal: The name org.freedesktop.portal.Desktop was not provided by any .service files";
  f.capture->monitors = {{0, why, kNoCaptureBackend}};
  EXPECT_FALSE(f.take());
  ASSERT_EQ(f.events->emitted().size(), 1u);
  EXPECT_EQ(f.events->emitted()[0].target, "main");
  EXPECT_EQ(f.events->emitted()[0].event, "screenshots-unavailable");
  EXPECT_EQ(f.events->emitted()[0].payload, why);
  EXPECT_EQ(at_level(logs, log::Level::Error),
            std::vector<std::string>{"[screenshot] capture error monitor 0 (offset 12s): " + why});

  f.events->clear();
  f.capture->monitors = {{0, "X11 GetImage failed"}};
  EXPECT_FALSE(f.take());
  EXPECT_TRUE(f.events->emitted().empty());
}

TEST(Store, BothMonitorsGiveTwoRowsOneEventTwoWakes) {
  Fixture f;
  f.capture->monitors = {{1024, ""}, {2048, ""}};  // exactly 1024 bytes is kept
  f.rows->slot_answer = 9;                         // e.g. the new slot after a rollover during the capture
  EXPECT_TRUE(f.take());
  ASSERT_EQ(f.rows->rows.size(), 2u);
  EXPECT_EQ(f.rows->rows[0].taken_at, f.rows->rows[1].taken_at);
  EXPECT_NE(f.rows->rows[0].client_id, f.rows->rows[1].client_id);
  EXPECT_EQ(f.rows->rows[0].slot, 9);
  EXPECT_EQ(f.rows->rows[1].slot, 9);
  EXPECT_EQ(f.events->names(), std::vector<std::string>{"screenshot-taken"});
  EXPECT_EQ(f.wakes, 2);
}

TEST(Store, BlankFramesAreDeleted) {
  log::Capture logs;
  Fixture f;
  f.capture->monitors = {{1023, ""}, {10, ""}};
  EXPECT_FALSE(f.take());
  EXPECT_TRUE(f.rows->rows.empty());
  EXPECT_TRUE(std::filesystem::is_empty(f.dir()));
  const auto warns = at_level(logs, log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0],
            "[screenshot] monitor 0 file too small (1023 bytes) — likely blank frame, discarding (offset 12s)");
  EXPECT_TRUE(f.events->emitted().empty());
  EXPECT_EQ(f.wakes, 0);
}

TEST(Store, CaptureThatOutlivesTrackingIsDiscardedUnlessItIsTheClosingShot) {
  for (bool closing : {false, true}) {
    Fixture f;
    f.capture->monitors = {{4000, ""}, {4000, ""}};
    f.capture->during = [&f] { f.tracking.store(false); };
    EXPECT_EQ(f.take(closing), closing);
    EXPECT_EQ(f.rows->rows.size(), closing ? 2u : 0u);
    EXPECT_EQ(std::filesystem::is_empty(f.dir()), !closing);
  }
}

TEST(Store, FailedInsertKeepsTheFileForTheSweep) {
  log::Capture logs;
  Fixture f;
  f.capture->monitors = {{4000, ""}};
  f.rows->insert_fails = true;
  EXPECT_FALSE(f.take());
  EXPECT_TRUE(std::filesystem::exists(f.capture->written[0]));
  const auto errors = at_level(logs, log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "[screenshot] db insert failed monitor 0 (offset 12s): FOREIGN KEY constraint failed (slot 5) — "
            "retaining file " +
                f.capture->written[0].string() + " for later recovery");
  EXPECT_EQ(f.wakes, 0);
}

TEST(Store, SkipsWithoutTrustOrUsableProfile) {
  struct Case {
    const char* name;
    bool trusted;
    std::optional<std::string> profile;
    const char* warning;
  } cases[] = {
      {"not trusted", false, "u-42", "[screenshot] Screen Recording permission not granted — skipping (offset 12s)"},
      {"no profile", true, std::nullopt, "[screenshot] no active profile — skipping (offset 12s)"},
      {"empty id", true, "", "[screenshot] no active profile — skipping (offset 12s)"},
      {"dot dot", true, "..", "[screenshot] no active profile — skipping (offset 12s)"},
      {"slash", true, "a/b", "[screenshot] no active profile — skipping (offset 12s)"},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    Fixture f;
    f.capture->monitors = {{4000, ""}};
    f.capture->trusted = c.trusted;
    f.profile = c.profile;
    EXPECT_FALSE(f.take()) << c.name;
    EXPECT_TRUE(f.capture->written.empty()) << c.name;
    EXPECT_EQ(at_level(logs, log::Level::Warn), std::vector<std::string>{c.warning}) << c.name;
    EXPECT_FALSE(std::filesystem::exists(f.data.path() / "profiles")) << c.name;
  }
}

TEST(Store, DirectoryIsCreatedOwnerOnlyAndNarrowedWhenWider) {
  Fixture f;
  f.capture->monitors = {{4000, ""}};
  ASSERT_TRUE(f.take());
  struct stat st {};
  ASSERT_EQ(::stat(f.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(f.dir().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::chmod(f.dir().c_str(), 0755), 0);
  ASSERT_TRUE(f.take());
  ASSERT_EQ(::stat(f.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Store, CaptureThatThrowsIsOneErrorEntry) {
  struct Throwing final : ScreenCapture {
    bool is_trusted() override { return true; }
    void request_access() override {}
    std::vector<MonitorResult> capture(const std::filesystem::path&) override { throw std::runtime_error("boom"); }
  };
  log::Capture logs;
  Fixture f;
  StoreDeps d = f.deps();
  d.capture = std::make_shared<Throwing>();
  EXPECT_FALSE(take_screenshot_blocking({"stop", 5, true}, d));
  EXPECT_EQ(at_level(logs, log::Level::Error),
            std::vector<std::string>{"[screenshot] capture error monitor 0 (stop): spawn_blocking panicked: boom"});
}

}  // namespace
}  // namespace kelvaro::screenshot
