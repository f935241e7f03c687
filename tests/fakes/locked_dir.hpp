#pragma once
// A directory whose entries can be neither removed nor created while the guard lives: the way tests make a file
// write or removal in it fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace kelvaro::test {

// Makes `dir` refuse the removal (and creation) of its entries while it lives. Root removes anything, so a root test
// process also hands the tree to an unprivileged user and takes that user's rights for the duration.
class EntriesCannotBeRemoved {
 public:
  EntriesCannotBeRemoved(const std::filesystem::path& tree, std::filesystem::path dir) : dir_(std::move(dir)) {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        EXPECT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path();
      }
      EXPECT_EQ(::chown(tree.c_str(), kNobody, kNobody), 0);
      switched_ = ::seteuid(kNobody) == 0;
      EXPECT_TRUE(switched_);
    }
    EXPECT_EQ(::chmod(dir_.c_str(), 0500), 0);
  }
  ~EntriesCannotBeRemoved() {
    ::chmod(dir_.c_str(), 0700);
    if (switched_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  EntriesCannotBeRemoved(const EntriesCannotBeRemoved&) = delete;
  EntriesCannotBeRemoved& operator=(const EntriesCannotBeRemoved&) = delete;

 private:
  std::filesystem::path dir_;
  bool switched_ = false;
};

}  // namespace kelvaro::test
