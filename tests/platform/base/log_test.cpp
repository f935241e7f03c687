#include "platform/base/log.hpp"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/scrub.hpp"
#include "platform/base/time.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvaro::TestClock;
using kelvaro::test::TempDir;
namespace klog = kelvaro::log;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::size_t bytes, char fill = 'x') {
  std::ofstream out(p, std::ios::binary);
  out << std::string(bytes, fill);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// 2025-03-01T08:15:02Z
auto march_first() {
  return kelvaro::timefmt::parse_rfc3339("2025-03-01T08:15:02Z").value();
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    klog::set_stdout(false);
    clock_ = std::make_shared<TestClock>(march_first());
  }
  void TearDown() override {
    klog::close_file();
    klog::set_stdout(true);
  }
  TempDir dir_;
  std::shared_ptr<TestClock> clock_;
  fs::path current() const { return dir_.path() / "Kelvaro.log"; }
};

}  // namespace

TEST(LogFormat, LineHasUtcDateTimeTargetAndLevel) {
  EXPECT_EQ(klog::format_line(march_first(), klog::Level::Info, "kelvaro_lib::app::privacy",
                              "[privacy] consent declined — exiting"),
            "[2025-03-01][08:15:02][kelvaro_lib::app::privacy][INFO] [privacy] consent declined — exiting");
  EXPECT_EQ(klog::format_line(march_first() + 999ms, klog::Level::Error, "audit", "x"),
            "[2025-03-01][08:15:02][audit][ERROR] x");
  EXPECT_EQ(klog::format_line(march_first(), klog::Level::Warn, "t", "two\nlines\r"),
            "[2025-03-01][08:15:02][t][WARN] two\\nlines\\r");
}

TEST(LogFormat, EscapeKeepsTextAndEscapesControls) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\t", "a\\r\\nb\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"grüße — ok", "grüße — ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(klog::escape(c.in), c.out) << c.in;
}

TEST(LogCapture, SeesInfoAndAboveAndDropsDebug) {
  klog::set_stdout(false);
  klog::Capture cap;
  klog::info("kelvaro_lib::a", "[a] one {}", 1);
  klog::debug("kelvaro_lib::a", "[a] never {}", 2);
  klog::write(klog::Level::Trace, "kelvaro_lib::a", "never");
  klog::write(klog::Level::Debug, "kelvaro_lib::a", "never");
  klog::warn("audit", "START_TRACKING by {}", "[USER]");
  klog::error("kelvaro_lib::b", "[b] three");
  klog::set_stdout(true);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "[a] one 1");
  EXPECT_EQ(recs[1].level, klog::Level::Warn);
  EXPECT_EQ(recs[2].target, "kelvaro_lib::b");
  EXPECT_EQ(cap.messages("audit"), std::vector<std::string>{"START_TRACKING by [USER]"});
  cap.clear();
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(LogFile, WritesLinesToKelvaroLogAndCreatesTheDirectory) {
  const fs::path logs = dir_.path() / "data" / "logs";
  klog::init(logs, clock_);
  klog::info("kelvaro_lib::app::privacy", "[privacy] consent declined — exiting");
  klog::debug("kelvaro_lib::app::privacy", "hidden");
  clock_->advance(1s);
  klog::warn("audit", "x");
  EXPECT_EQ(read_file(logs / "Kelvaro.log"),
            "[2025-03-01][08:15:02][kelvaro_lib::app::privacy][INFO] [privacy] consent declined — exiting\n"
            "[2025-03-01][08:15:03][audit][WARN] x\n");
}

// What a server echoes back goes into records verbatim: every sink gets the line without its credentials, and as
// UTF-8 whatever bytes came.
TEST_F(LogFile, RecordsAreWrittenScrubbedAndAsUtf8) {
  klog::init(dir_.path(), clock_);
  kelvaro::scrub::add_secret("rt-live-4f2a9c");
  klog::Capture cap;
  klog::error("kelvaro_lib::heartbeat", "[heartbeat] server error: {}",
              R"({"message":"login failed for ada@example.org password=hunter2 Authorization: Bearer at-9d8c7b )"
              R"(refresh_token=rt-live-4f2a9c"})");
  klog::warn("kelvaro_lib::commands", "[login] org '{}' refused", "Acme\xff\xc3 Ltd");
  const std::string want_first =
      R"([heartbeat] server error: {"message":"login failed for ada@example.org password="[Filtered]""})";
  const std::string want_second = "[login] org 'Acme\\xff\\xc3 Ltd' refused";
  EXPECT_EQ(read_file(current()), "[2025-03-01][08:15:02][kelvaro_lib::heartbeat][ERROR] " + want_first + "\n" +
                                      "[2025-03-01][08:15:02][kelvaro_lib::commands][WARN] " + want_second + "\n");
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, want_first);
  EXPECT_EQ(recs[1].message, want_second);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The logs hold window titles and addresses: only their owner may read them, whatever the umask, and files left
// open to others by an earlier run are closed at start.
TEST_F(LogFile, LogsAreOwnerOnlyWhateverTheUmask) {
  const mode_t old_mask = ::umask(022);
  const fs::path data = dir_.path() / "data";
  klog::init(data / "logs", clock_);
  klog::info("t", "first run");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(data / "logs" / "Kelvaro.log"), 0600u);
  klog::close_file();

  const fs::path logs = dir_.path() / "old-logs";
  fs::create_directory(logs);
  TempDir outside;
  for (const fs::path& p : {logs / "Kelvaro.log", logs / "Kelvaro_2025-02-01_00-00-00.log", outside / "elsewhere"}) {
    write_file(p, 10);
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  }
  fs::create_symlink(outside / "elsewhere", logs / "Kelvaro_2025-02-02_00-00-00.log");
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  klog::init(logs, clock_);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "Kelvaro.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "Kelvaro_2025-02-01_00-00-00.log"), 0600u);
  EXPECT_EQ(mode_of(outside / "elsewhere"), 0644u) << "a link is not followed";
}

TEST_F(LogFile, RotatesBeforeARecordThatWouldPassTheLimit) {
  write_file(current(), 4'999'990);
  klog::init(dir_.path(), clock_);
  klog::info("t", "twenty bytes of text");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"Kelvaro.log", "Kelvaro_2025-03-01_08-15-02.log"}));
  EXPECT_EQ(fs::file_size(dir_.path() / "Kelvaro_2025-03-01_08-15-02.log"), 4'999'990u);
  EXPECT_EQ(read_file(current()), "[2025-03-01][08:15:02][t][INFO] twenty bytes of text\n");
}

TEST_F(LogFile, ARecordThatExactlyReachesTheLimitStaysInTheFile) {
  const std::string line = klog::format_line(march_first(), klog::Level::Info, "t", "m") + "\n";
  write_file(current(), klog::kMaxFileBytes - line.size());
  klog::init(dir_.path(), clock_);
  klog::info("t", "m");
  EXPECT_EQ(fs::file_size(current()), klog::kMaxFileBytes);
  EXPECT_EQ(names_in(dir_.path()).size(), 1u);
}

TEST_F(LogFile, AnOversizedRecordGoesIntoAnEmptyFileWithoutRotation) {
  klog::init(dir_.path(), clock_);
  const std::string big(klog::kMaxFileBytes + 10, 'y');
  klog::info("t", "{}", big);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"Kelvaro.log"});
  EXPECT_GT(fs::file_size(current()), klog::kMaxFileBytes);
  // The next record finds a non-empty file past the limit and rotates it.
  clock_->advance(1s);
  klog::info("t", "next");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"Kelvaro.log", "Kelvaro_2025-03-01_08-15-03.log"}));
}

TEST_F(LogFile, ATakenDatedNameIsMovedAsideWithBak) {
  write_file(dir_.path() / "Kelvaro_2025-03-01_08-15-02.log", 3, 'o');
  write_file(current(), 4'999'990, 'c');
  klog::init(dir_.path(), clock_);
  klog::info("t", "after");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"Kelvaro.log", "Kelvaro_2025-03-01_08-15-02.log",
                                                          "Kelvaro_2025-03-01_08-15-02.log.bak"}));
  EXPECT_EQ(read_file(dir_.path() / "Kelvaro_2025-03-01_08-15-02.log.bak"), "ooo");
  EXPECT_EQ(fs::file_size(dir_.path() / "Kelvaro_2025-03-01_08-15-02.log"), 4'999'990u);
}

TEST_F(LogFile, RotationKeepsTwoDatedFilesDeletingTheOldest) {
  write_file(dir_.path() / "Kelvaro_2025-01-01_00-00-00.log", 1);
  write_file(dir_.path() / "Kelvaro_2025-02-01_00-00-00.log", 1);
  write_file(current(), 4'999'990);
  klog::init(dir_.path(), clock_);
  klog::info("t", "after");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"Kelvaro.log", "Kelvaro_2025-02-01_00-00-00.log",
                                                          "Kelvaro_2025-03-01_08-15-02.log"}));
}

TEST_F(LogFile, StartUpRotatesAFullFileAndPrunesDatedFiles) {
  const struct {
    std::string name;
    std::uintmax_t current_size;
    std::vector<std::string> dated;
    std::set<std::string> after;
  } cases[] = {
      {"three dated files, small current file",
       10,
       {"Kelvaro_2025-01-01_00-00-00.log", "Kelvaro_2025-01-02_00-00-00.log", "Kelvaro_2025-01-03_00-00-00.log"},
       {"Kelvaro.log", "Kelvaro_2025-01-02_00-00-00.log", "Kelvaro_2025-01-03_00-00-00.log"}},
      {"current file at the limit",
       klog::kMaxFileBytes,
       {"Kelvaro_2025-01-01_00-00-00.log", "Kelvaro_2025-01-02_00-00-00.log"},
       {"Kelvaro.log", "Kelvaro_2025-01-02_00-00-00.log", "Kelvaro_2025-03-01_08-15-02.log"}},
      {"current file just below the limit", klog::kMaxFileBytes - 1, {}, {"Kelvaro.log"}},
      {"other files are left alone",
       10,
       {"Kelvaro_a.log", "Kelvaro_b.log", "Kelvaro_c.log", "other.log", "Kelvaro_x.log.bak"},
       {"Kelvaro.log", "Kelvaro_b.log", "Kelvaro_c.log", "other.log", "Kelvaro_x.log.bak"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d.path() / "Kelvaro.log", c.current_size);
    for (const auto& n : c.dated) write_file(d.path() / n, 1);
    klog::init(d.path(), clock_);
    klog::close_file();
    EXPECT_EQ(names_in(d.path()), c.after) << c.name;
  }
}

TEST_F(LogFile, ConcurrentWritersProduceWholeLines) {
  klog::init(dir_.path(), clock_);
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) klog::info("t", "writer {} record {} {}", t, i, std::string(100, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(current());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("[2025-03-01][08:15:02][t][INFO] writer ")) << line;
    const char fill = line.back();
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, fill)) << line;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}
