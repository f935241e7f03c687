#include "display_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kelvaro::test {
namespace {

// Reads from `fd` until `lines` newlines arrived or `deadline` passed.
std::string read_lines(int fd, int lines, std::chrono::milliseconds deadline) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::count(out.begin(), out.end(), '\n') < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& args, int out_fd, int close_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
  if (out_fd >= 0 && out_fd != 1) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // dbus-daemon --fork is not our child; waitpid then fails at once, which is fine.
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

DisplayFixture::DisplayFixture() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Xvfb writes the display number it chose to the descriptor given with -displayfd.
  {
    int keep = dup(fds[1]);  // without O_CLOEXEC, so Xvfb inherits it
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(keep), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, -1,
                  fds[0]);
    close(keep);
    close(fds[1]);
  }
  const std::string display = read_lines(fds[0], 1, std::chrono::seconds(20));
  close(fds[0]);
  if (display.empty()) throw std::runtime_error("Xvfb did not start");
  setenv("DISPLAY", (":" + display.substr(0, display.find('\n'))).c_str(), 1);

  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t launcher = spawn(
      {"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"}, fds[1], fds[0]);
  close(fds[1]);
  const std::string out = read_lines(fds[0], 2, std::chrono::seconds(20));
  close(fds[0]);
  int status = 0;
  waitpid(launcher, &status, 0);
  const auto nl = out.find('\n');
  if (nl == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
  bus_ = static_cast<pid_t>(std::atoi(out.c_str() + nl + 1));
  setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(0, nl).c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to launch
}

DisplayFixture::~DisplayFixture() {
  stop(bus_);
  stop(xvfb_);
}

}  // namespace kelvaro::test
