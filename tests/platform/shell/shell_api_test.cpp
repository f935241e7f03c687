#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/shell/autostart.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/permissions.hpp"
#include "test_support.hpp"

namespace kelvaro::shell {
namespace {

TEST(UrlScope, OpenerPatterns) {
  const UrlScope scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  struct Case {
    const char* url;
    bool allowed;
  };
  for (auto [url, allowed] : std::initializer_list<Case>{
           {"https://example.com/privacy", true},
           {"http://example.com", true},
           {"mailto:privacy@example.com?subject=Hi", true},
           {"tel:+441234", true},
           {"file:///etc/passwd", false},
           {"/home/user/file.txt", false},
           {"javascript:alert(1)", false},
           {"HTTPS://example.com", false},  // patterns are literal, letter case included
           {"xhttps://example.com", false},
           {"", false},
       }) {
    EXPECT_EQ(scope.allows(url), allowed) << url;
  }
  const UrlScope with_deny{{"https://*"}, {"https://evil.example/*"}};
  EXPECT_TRUE(with_deny.allows("https://good.example/"));
  EXPECT_FALSE(with_deny.allows("https://evil.example/x"));
}

TEST(GlobMatch, StarsAndLiterals) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "a-b-b-c"));
  EXPECT_FALSE(glob_match("a*b*c", "a-b-b-"));
  EXPECT_TRUE(glob_match("**x", "x"));
}

TEST(AccessTable, GrantsByOperationAndWindow) {
  const AccessTable table({{"window:minimize", {"main", "idle"}}, {"event:listen", {"*"}}}, {});
  EXPECT_EQ(table.check("main", "window:minimize"), std::nullopt);
  EXPECT_EQ(table.check("idle", "window:minimize"), std::nullopt);
  EXPECT_EQ(table.check("anything", "event:listen"), std::nullopt);
  const auto refused = table.check("notes", "window:minimize");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("window:minimize"), std::string::npos) << *refused;
  const auto hide = table.check("main", "window:hide");
  ASSERT_TRUE(hide);
  EXPECT_NE(hide->find("window:hide"), std::string::npos) << *hide;
}

struct Answer {
  int calls = 0;
  bool ok = false;
  nlohmann::json value;
};

Responder recording(Answer& a) {
  return Responder([&a](bool ok, nlohmann::json v) {
    ++a.calls;
    a.ok = ok;
    a.value = std::move(v);
  });
}

TEST(Responder, FirstAnswerWins) {
  Answer a;
  {
    Responder r = recording(a);
    Responder copy = r;
    copy.reject_value({{"message", "m"}, {"reason", "NOT_ALLOWED"}});
    r.resolve(1);
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  EXPECT_EQ(a.calls, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["reason"], "NOT_ALLOWED");
}

TEST(Responder, DroppedUnansweredRejects) {
  Answer a;
  {
    Responder r = recording(a);
    Responder copy = r;
  }
  EXPECT_EQ(a.calls, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value.is_string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(XdgAutostart, EnableDisableQuery) {
  test::TempDir dir;
  XdgAutostart a(dir.path(), "Kelvaro", "/opt/Kelvaro/bin/Kelvaro");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.entry_path(), dir.path() / "autostart" / "Kelvaro.desktop");
  EXPECT_EQ(a.is_enabled(), true);
  const auto body = read_file(a.entry_path());
  EXPECT_NE(body.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(body.find("\nExec=\"/opt/Kelvaro/bin/Kelvaro\"\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nName=Kelvaro\n"), std::string::npos);
  ASSERT_TRUE(a.enable());  // again: replaces the entry
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable());  // nothing to remove is fine
}

TEST(XdgAutostart, ExecValueQuotesAwkwardPaths) {
  struct Case {
    const char* path;
    const char* exec;
  };
  for (auto [path, exec] : std::initializer_list<Case>{
           {"/usr/bin/Kelvaro", R"("/usr/bin/Kelvaro")"},
           {"/home/a b/Kelvaro", R"("/home/a b/Kelvaro")"},
           {"/x/100%/Kelvaro", R"("/x/100%%/Kelvaro")"},
           {"/x/$HOME/`k`", R"("/x/\\$HOME/\\`k\\`")"},
           {"/x/\"q\"", R"("/x/\\"q\\"")"},
           {"/x/back\\slash", R"("/x/back\\\\slash")"},
           {"/x/new\nline", R"("/x/new\nline")"},
       }) {
    EXPECT_EQ(XdgAutostart::exec_value(path), exec) << path;
  }
}

}  // namespace
}  // namespace kelvaro::shell
