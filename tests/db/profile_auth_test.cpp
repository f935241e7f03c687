#include "db/models/profile_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fakes/test_support.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::db::profile_auth {
namespace {

using kelvaro::test::TempDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ProfileAuthTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const StorageRoot root_{dir_.path()};
};

TEST(ProfileAuthRoot, PathsFailBeforeTheRootIsSet) {
  const StorageRoot none;
  for (auto r : {account_path(none, "u-1").map([](auto&&) {}), save_for_remote_id(none, "u-1", {"a", "r", {}, {}}),
                 load_for_remote_id(none, "u-1").map([](auto&&) {}), remove_for_remote_id(none, "u-1")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "profile auth storage root is not initialized");
  }
}

TEST_F(ProfileAuthTest, IdsThatCannotNameOneDirectoryAreRefused) {
  const std::string refused[] = {"",     ".",         "..",     "a/b", "/", "../x", std::string("a\0b", 3),
                                 "a\nb", "tab\there", "del\x7f"};
  for (const auto& id : refused) {
    EXPECT_FALSE(account_path(root_, id)) << id;
    EXPECT_FALSE(save_for_remote_id(root_, id, {"a", "r", {}, {}})) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "profiles"));
  for (const char* id : {"..a", "a.b", "a b", "ünï-çødé", "550e8400-e29b-41d4-a716-446655440000"}) {
    auto p = account_path(root_, id);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ(*p, dir_.path() / "profiles" / id / "account.json");
  }
}

TEST_F(ProfileAuthTest, NewFileIsOwnerOnlyWhateverTheUmask) {
  const mode_t old_mask = ::umask(0);
  auto saved = save_for_remote_id(root_, "u-1", {"acc", "ref", 1700000000, std::nullopt});
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(mode_of(dir_ / "profiles"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "profiles" / "u-1"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "profiles" / "u-1" / "account.json"), 0600u);
}

TEST_F(ProfileAuthTest, ProfileDirectoryOpenToOthersIsMadeOwnerOnlyWhenUsed) {
  const struct {
    const char* name;
    std::function<bool()> use;
  } cases[] = {
      {"save",
       [this] {
         return bool(save_for_remote_id(root_, "u-1", {"a2", "r2", {}, {}}));
       }},
      {"load", [this] { return bool(load_for_remote_id(root_, "u-1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_for_remote_id(root_, "u-1", {"a", "r", {}, {}}));
    ASSERT_EQ(::chmod((dir_ / "profiles" / "u-1").c_str(), 0755), 0);
    EXPECT_TRUE(c.use());
    EXPECT_EQ(mode_of(dir_ / "profiles" / "u-1"), 0700u);
  }
}

// Token pairs stored or read back are made known to the scrubber.
TEST_F(ProfileAuthTest, TokenPairsReachTheScrubber) {
  ASSERT_TRUE(save_for_remote_id(root_, "u-1", {"stored-acc-1", "stored-ref-1", {}, {}}));
  EXPECT_EQ(crash::scrub_text("stored-acc-1 stored-ref-1"), "[Filtered] [Filtered]");
  ASSERT_TRUE(decode(R"({"access_token":"read-acc-2","refresh_token":"read-ref-2"})"));
  EXPECT_EQ(crash::scrub_text("read-acc-2 read-ref-2"), "[Filtered] [Filtered]");
}

TEST_F(ProfileAuthTest, WritesThePrettyFormAndReadsItBack) {
  const ProfileAuthState no_expiry{"acc", "ref", std::nullopt, std::nullopt};
  ASSERT_TRUE(save_for_remote_id(root_, "u-1", no_expiry));
  const auto file = dir_ / "profiles" / "u-1" / "account.json";
  EXPECT_EQ(read_file(file),
            "{\n  \"access_token\": \"acc\",\n  \"refresh_token\": \"ref\",\n  \"token_expires_at\": null,\n"
            "  \"refresh_token_expires_at\": null\n}");
  EXPECT_EQ(*load_for_remote_id(root_, "u-1"), no_expiry);

  // A shorter state over a longer file leaves exactly the new content and no temporary file.
  ASSERT_TRUE(save_for_remote_id(root_, "u-1", {std::string(500, 'x'), "r", 1, 2}));
  const ProfileAuthState shorter{"a", "b", 1700000000, 1800000000};
  ASSERT_TRUE(save_for_remote_id(root_, "u-1", shorter));
  EXPECT_EQ(read_file(file), encode(shorter));
  EXPECT_EQ(*load_for_remote_id(root_, "u-1"), shorter);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "profiles" / "u-1")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ProfileAuthDecode, ReadingRules) {
  auto ok = decode(R"({"refresh_token":"r","access_token":"a","extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (ProfileAuthState{"a", "r", std::nullopt, std::nullopt}));
  auto ignored_twice = decode(R"({"access_token":"a","refresh_token":"r","extra":{"x":1,"x":2},"more":1,"more":2})");
  ASSERT_TRUE(ignored_twice) << ignored_twice.error().message;
  EXPECT_EQ(*ignored_twice, (ProfileAuthState{"a", "r", std::nullopt, std::nullopt}));

  struct Case {
    const char* text;
    std::vector<const char*> expected_parts;
  };
  const Case cases[] = {
      {"{\n  \"refresh_token\": \"r\"\n}", {"missing field `access_token`", "at line 3 column 1"}},
      {"{\"access_token\": \"a\"}", {"missing field `refresh_token`", "line 1"}},
      {"{\n  \"access_token\": \"a\",\n  \"access_token\": \"b\",\n  \"refresh_token\": \"r\"\n}",
       {"access_token", "at line 3 column 17"}},
      {"[\"a\", \"r\"]", {"struct ProfileAuthState", "line 1"}},
      {"{\"access_token\": \"a\", \"refresh_token\": 5}", {"refresh_token", "line 1"}},
      {"{\"access_token\": \"a\", \"refresh_token\": \"r\", \"token_expires_at\": 1.5}", {"token_expires_at", "line"}},
      {"{\"access_token\": \"a\",", {"line 1"}},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    for (const char* part : c.expected_parts) {
      EXPECT_NE(r.error().message.find(part), std::string::npos) << r.error().message << " lacks " << part;
    }
  }
}

TEST_F(ProfileAuthTest, LoadAndRemoveOfMissingAndBrokenFiles) {
  auto none = load_for_remote_id(root_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(remove_for_remote_id(root_, "nobody"));

  std::filesystem::create_directories(dir_ / "profiles" / "u-2" / "account.json");
  auto dir_in_place = load_for_remote_id(root_, "u-2");
  ASSERT_FALSE(dir_in_place);
  EXPECT_NE(dir_in_place.error().message.find("Is a directory"), std::string::npos) << dir_in_place.error().message;

  ASSERT_TRUE(save_for_remote_id(root_, "u-3", {"a", "r", {}, {}}));
  EXPECT_TRUE(remove_for_remote_id(root_, "u-3"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "profiles" / "u-3" / "account.json"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "profiles" / "u-3"));
}

TEST(RotationLock, OneHolderAtATimeAndReleasableFromAnotherThread) {
  auto guard = std::make_optional(rotation_lock());
  EXPECT_FALSE(try_rotation_lock_for(std::chrono::milliseconds(1)));
  std::thread([&] { guard.reset(); }).join();
  EXPECT_TRUE(try_rotation_lock_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace kelvaro::db::profile_auth
