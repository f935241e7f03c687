#include "platform/base/private_fs.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using kelvaro::test::TempDir;
namespace private_fs = kelvaro::private_fs;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void make_file(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "x";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// The usual umask of a desktop session while it lives.
struct UsualUmask {
  UsualUmask() : old(::umask(022)) {}
  ~UsualUmask() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST(PrivateFs, CreatedLevelsAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  UsualUmask umask;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(private_fs::create_dirs(dir / "share" / "io.kelvaro.app"));
  EXPECT_EQ(mode_of(dir / "share"), 0700u);
  EXPECT_EQ(mode_of(dir / "share" / "io.kelvaro.app"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u) << "an existing parent is not ours to change";

  // Called again on an existing, widened directory: it is tightened; its parent stays.
  ASSERT_EQ(::chmod((dir / "share").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "share" / "io.kelvaro.app").c_str(), 0775), 0);
  ASSERT_TRUE(private_fs::create_dirs(dir / "share" / "io.kelvaro.app"));
  EXPECT_EQ(mode_of(dir / "share" / "io.kelvaro.app"), 0700u);
  EXPECT_EQ(mode_of(dir / "share"), 0755u);

  make_file(dir / "plain", 0644);
  auto under_file = private_fs::create_dirs(dir / "plain" / "data");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");
}

TEST(PrivateFs, TightenTakesOthersAccessOffWithoutFollowingLinks) {
  TempDir dir;
  make_file(dir / "open.db", 0644);
  make_file(dir / "owner-exec", 04755);
  make_file(dir / "already", 0600);
  make_file(dir / "read-only", 0400);
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::chmod((dir / "sub").c_str(), 02775), 0);
  TempDir outside;
  make_file(outside / "target", 0644);
  fs::create_symlink(outside / "target", dir / "link");

  private_fs::tighten_entries(dir.path());
  const struct {
    const char* name;
    mode_t mode;
  } expected[] = {{"open.db", 0600}, {"owner-exec", 0700}, {"already", 0600}, {"read-only", 0400}, {"sub", 0700}};
  for (const auto& e : expected) EXPECT_EQ(mode_of(dir / e.name), e.mode) << e.name;
  EXPECT_EQ(mode_of(outside / "target"), 0644u) << "a link's target is left alone";
  EXPECT_EQ(private_fs::tighten(dir / "link"), 0);
  EXPECT_EQ(mode_of(outside / "target"), 0644u);
  EXPECT_EQ(private_fs::tighten(dir / "missing"), 0);
}
