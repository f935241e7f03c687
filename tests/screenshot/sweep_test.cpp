// The sweep of unreferenced screenshot files, on a temporary directory with chosen modification times.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "screenshot/sweep.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::screenshot {
namespace {

constexpr std::string_view kSweep = "kelvaro_lib::screenshot::sweep";

struct SweepFixture {
  kelvaro::test::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "screens";
  TestClock clock;
  SweepFixture() { std::filesystem::create_directory(dir); }

  // A file whose modification time lies `age` seconds before the test clock's now (negative: in the future).
  std::filesystem::path file(const std::string& name, std::int64_t age, mode_t mode = 0644) {
    const auto p = dir / name;
    std::ofstream(p) << "jpeg";
    ::chmod(p.c_str(), mode);
    set_age(p, age);
    return p;
  }
  void set_age(const std::filesystem::path& p, std::int64_t age) {
    const std::int64_t t =
        std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count() - age;
    const timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  void sweep(std::vector<std::string> referenced) {
    sweep_directory_blocking(Result<std::vector<std::string>>(std::move(referenced)), dir, clock);
  }
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Orphans, AgeAndReferenceDecide) {
  const std::vector<DiskFile> files = {{"/s/a.jpg", 3600}, {"/s/b.jpg", 3599}, {"/s/c.jpg", 99999}, {"/s/d.txt", 7200}};
  const std::unordered_set<std::string> referenced = {"/s/c.jpg", "/s//d.txt"};  // spelled differently: no match
  EXPECT_EQ(orphans(files, referenced, 3600), (std::vector<std::filesystem::path>{"/s/a.jpg", "/s/d.txt"}));
}

TEST(Sweep, DeletesOldUnreferencedRegularFilesOnly) {
  log::Capture logs;
  SweepFixture f;
  const auto old_orphan = f.file("screenshot_old_m0_abcd.jpg", 3600);
  const auto young_orphan = f.file("screenshot_young_m0_abcd.jpg", 3599);
  const auto referenced = f.file("screenshot_kept_m0_abcd.jpg", 99999);
  const auto other_name = f.file("notes.txt", 7200);
  const auto future = f.file("future.jpg", -500);
  std::filesystem::create_directory(f.dir / "sub");
  f.set_age(f.dir / "sub", 99999);
  // A link to a file elsewhere: neither followed for the mode change nor deleted.
  const auto outside = f.tmp.path() / "outside.jpg";
  std::ofstream(outside) << "x";
  ::chmod(outside.c_str(), 0644);
  std::filesystem::create_symlink(outside, f.dir / "link.jpg");
  f.set_age(f.dir / "link.jpg", 99999);

  f.sweep({referenced.string()});

  EXPECT_FALSE(std::filesystem::exists(old_orphan));
  EXPECT_FALSE(std::filesystem::exists(other_name));
  EXPECT_TRUE(std::filesystem::exists(young_orphan));
  EXPECT_TRUE(std::filesystem::exists(referenced));
  EXPECT_TRUE(std::filesystem::exists(future));
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "sub"));
  EXPECT_TRUE(std::filesystem::is_symlink(f.dir / "link.jpg"));
  EXPECT_EQ(mode_of(outside), 0644u);
  for (const auto& p : {young_orphan, referenced, future}) EXPECT_EQ(mode_of(p), 0600u) << p;
  EXPECT_EQ(mode_of(f.dir), 0700u);
  EXPECT_EQ(logs.messages(kSweep),
            std::vector<std::string>{"[screenshot] sweep: deleted 2 unreferenced file(s) from " + f.dir.string()});
}

TEST(Sweep, QuietWhenNothingIsOldEnough) {
  log::Capture logs;
  SweepFixture f;
  ::chmod(f.dir.c_str(), 0755);
  const auto young = f.file("a.jpg", 10, 0666);
  f.sweep({});
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_EQ(mode_of(young), 0600u);
  EXPECT_EQ(mode_of(f.dir), 0700u);
  EXPECT_TRUE(logs.records().empty());
}

TEST(Sweep, UnreadableTableDeletesNothing) {
  log::Capture logs;
  SweepFixture f;
  const auto old_file = f.file("a.jpg", 99999);
  sweep_directory_blocking(Result<std::vector<std::string>>(fail("database is locked")), f.dir, f.clock);
  EXPECT_TRUE(std::filesystem::exists(old_file));
  EXPECT_EQ(logs.messages(kSweep),
            std::vector<std::string>{"[screenshot] sweep: could not read the table: database is locked"});
}

TEST(Sweep, MissingDirectoryIsSilentAndAnUnlistableOneWarns) {
  log::Capture logs;
  SweepFixture f;
  sweep_directory_blocking(std::vector<std::string>{}, f.tmp.path() / "nope", f.clock);
  EXPECT_TRUE(logs.records().empty());
  const auto not_a_dir = f.file("plain", 0);
  sweep_directory_blocking(std::vector<std::string>{}, not_a_dir, f.clock);
  const auto lines = logs.messages(kSweep);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[screenshot] sweep: could not read " + not_a_dir.string() + ": Not a directory", 0), 0u)
      << lines[0];
}

}  // namespace
}  // namespace kelvaro::screenshot
