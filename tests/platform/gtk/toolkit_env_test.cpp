// The libraries' switches in this process (WebKit's allocator, GnuTLS's start-up), and what the toolkit set-up
// leaves in the environment: the allocator switch for WebKit's processes, and a program started from here (a link's
// handler) that gets the environment without it. The handler is a script registered for a URL scheme of this test's
// own, in the application directories the test's environment names.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/shell.hpp"
#include "test_support.hpp"

namespace kelvaro::shell {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Threads of this process when main began, and whether its environment named the allocator switch then.
std::size_t threads_at_main = 0;
bool caller_set_switch = false;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// WebKit's allocator starts its scavenger thread while the libraries initialise, unless it reads the switch then.
// This executable links WebKit and the program's getenv, as the program does, and so starts with no thread but its
// own.
TEST(ToolkitEnvironment, WebKitsAllocatorGivesWayBeforeMainWithoutASecondStart) {
  if (caller_set_switch) GTEST_SKIP() << "Malloc is set by the caller";
  ASSERT_GE(webkit_get_major_version(), 2U);  // WebKit is loaded, as in the program
  EXPECT_EQ(threads_at_main, 1U);
  EXPECT_STREQ(std::getenv("Malloc"), "1");
  EXPECT_EQ(g_environ_getenv(environ, "Malloc"), nullptr) << "the environment itself is left as it came";
}

// The switch reads as set only while the environment does not name it; every other name reads as the environment
// has it. The environment itself never holds the switch.
TEST(ToolkitEnvironment, TheAllocatorSwitchReadsAsSetUnlessTheEnvironmentNamesIt) {
  if (caller_set_switch) GTEST_SKIP() << "Malloc is set by the caller";
  ::setenv("KELVARO_LOOKUP_PROBE", "probe", 1);
  const std::pair<const char*, const char*> cases[] = {
      {"Malloc", "1"},       {"KELVARO_LOOKUP_PROBE", "probe"}, {"KELVARO_LOOKUP_UNSET", nullptr}, {"", nullptr},
      {"Malloc=1", nullptr},
  };
  for (const auto& [name, value] : cases) EXPECT_STREQ(std::getenv(name), value) << name;
  EXPECT_EQ(g_environ_getenv(environ, "Malloc"), nullptr);
  ::unsetenv("KELVARO_LOOKUP_PROBE");
}

TEST(ToolkitEnvironment, TheAllocatorSwitchReachesWebKitsProcessesButNotAProgramStartedFromHere) {
  if (caller_set_switch) GTEST_SKIP() << "Malloc is set by the caller";
  // Without a display GTK does not start, but the environment is set up all the same.
  (void)Shell::init_toolkit();
  ASSERT_STREQ(g_environ_getenv(environ, "Malloc"), "1");
  const std::vector<std::string> own = Shell::own_environment();
  ASSERT_NE(std::find(own.begin(), own.end(), "Malloc"), own.end());
  char** env = Shell::child_environment();
  for (const std::string& name : own) {
    EXPECT_NE(g_environ_getenv(environ, name.c_str()), nullptr) << name;
    EXPECT_EQ(g_environ_getenv(env, name.c_str()), nullptr) << name;
  }
  EXPECT_STREQ(g_environ_getenv(env, "KELVARO_OPENER_PROBE"), "passed on");
  g_strfreev(env);

  const fs::path home = KELVARO_OPENER_HOME "/share";
  const fs::path dump = home / "handler-env.txt";
  fs::remove(dump);
  write(home / "handler.sh",
        "#!/bin/sh\nenv > '" + dump.string() + ".part' && mv '" + dump.string() + ".part' '" + dump.string() + "'\n");
  fs::permissions(home / "handler.sh", fs::perms::owner_all);
  write(home / "applications" / "kelvaro-envdump.desktop",
        "[Desktop Entry]\nType=Application\nName=Environment dump\nExec=" + (home / "handler.sh").string() +
            " %u\nMimeType=x-scheme-handler/kelvaro-test;\n");
  write(fs::path(KELVARO_OPENER_HOME "/config") / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/kelvaro-test=kelvaro-envdump.desktop\n");

  auto opened = make_desktop_opener()->open_url("kelvaro-test://probe");
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(dump); }));
  std::stringstream text;
  text << std::ifstream(dump).rdbuf();
  EXPECT_NE(text.str().find("\nKELVARO_OPENER_PROBE=passed on\n"), std::string::npos) << text.str();
  for (const std::string& name : own) EXPECT_EQ(text.str().find("\n" + name + "="), std::string::npos) << text.str();
}

}  // namespace
}  // namespace kelvaro::shell

// Before anything reads them (GIO looks for applications once, at its first use): no display, application and
// configuration directories of this test's own, and a variable that a started program should inherit.
int main(int argc, char** argv) {
  kelvaro::shell::threads_at_main = kelvaro::shell::thread_count();
  kelvaro::shell::caller_set_switch = g_environ_getenv(environ, "Malloc") != nullptr;
  const std::string home = KELVARO_OPENER_HOME;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
  ::setenv("XDG_DATA_HOME", (home + "/share").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home + "/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (home + "/config").c_str(), 1);
  ::setenv("KELVARO_OPENER_PROBE", "passed on", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
