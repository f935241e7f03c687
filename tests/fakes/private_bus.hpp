#pragma once
// A session bus of our own for tests that talk D-Bus: dbus-daemon started with --fork --print-pid, stopped by its pid.
// An empty address means the daemon could not be started.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvaro::test {

struct PrivateBus {
  std::string address;
  pid_t pid = -1;
  PrivateBus() {
    FILE* p = popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (p == nullptr) return;
    char line[512];
    if (fgets(line, sizeof line, p)) address = std::string(line).substr(0, std::strcspn(line, "\n"));
    if (fgets(line, sizeof line, p)) pid = static_cast<pid_t>(std::atoi(line));
    pclose(p);
  }
  ~PrivateBus() {
    if (pid > 0) kill(pid, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
};

}  // namespace kelvaro::test
