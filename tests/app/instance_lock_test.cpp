#include "app/instance_lock.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.hpp"

using kelvaro::app::DataStoreLock;
using kelvaro::app::LockError;

TEST(DataStoreLock, CreatesMissingDirectoriesAndRefusesASecondHolder) {
  kelvaro::test::TempDir tmp;
  const auto dir = tmp / "a" / "b" / "io.kelvaro.app";
  auto first = DataStoreLock::acquire(dir);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "kelvaro.lock"));

  // flock belongs to the open file, so a second open in this process conflicts like another process would.
  auto second = DataStoreLock::acquire(dir);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockError::Kind::AlreadyHeld);
  EXPECT_EQ(second.error().text(), "another instance is already using this data store");
}

TEST(DataStoreLock, LeftoverFileDoesNotBlockAndReleaseFreesIt) {
  kelvaro::test::TempDir tmp;
  {
    auto held = DataStoreLock::acquire(tmp.path());
    ASSERT_TRUE(held);
  }
  ASSERT_TRUE(std::filesystem::exists(tmp / "kelvaro.lock"));
  EXPECT_TRUE(DataStoreLock::acquire(tmp.path()).has_value());
}

TEST(DataStoreLock, UncreatableDirectoryIsAnIoErrorNamingTheOsError) {
  // A file in the way of the directory fails for every user, root included.
  kelvaro::test::TempDir tmp;
  { std::ofstream blocker(tmp / "file"); }
  auto r = DataStoreLock::acquire(tmp / "file" / "io.kelvaro.app");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LockError::Kind::Io);
  EXPECT_EQ(r.error().text().rfind("failed to open data-store lock file: ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("(os error "), std::string::npos);
}
