#include "sway.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

extern char** environ;

namespace kelvaro::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr uid_t kNobody = 65534;
}

bool running_as_root() {
  return ::geteuid() == 0;
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ::kill(-pid_, SIGKILL);  // what the compositor started (swaybg) and left behind
}

bool Child::running() const {
  return pid_ > 0 && ::kill(pid_, 0) == 0;
}

std::optional<std::string> run_command(std::vector<std::string> argv, const fs::path& out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Sway::Sway(const std::string& config, const Sway* parent) {
  if (running_as_root()) ::chmod(tmp_.path().c_str(), 0711);  // "nobody" reaches its own directory below
  runtime_ = tmp_ / "run";
  fs::create_directory(runtime_);
  ::chmod(runtime_.c_str(), 0700);
  if (running_as_root() && ::chown(runtime_.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << runtime_;
  const fs::path cfg = runtime_ / "config";
  std::ofstream(cfg) << "xwayland disable\n" << config;
  if (running_as_root()) (void)::chown(cfg.c_str(), kNobody, kNobody);

  std::vector<std::string> argv;
  if (running_as_root()) {
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const char* a : {"sway", "-c"}) argv.emplace_back(a);
  argv.push_back(cfg.string());
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               "HOME=" + runtime_.string(),
                               "XDG_RUNTIME_DIR=" + runtime_.string(),
                               "WLR_RENDERER=pixman",
                               "WLR_LIBINPUT_NO_DEVICES=1",
                               std::string("WLR_BACKENDS=") + (parent ? "wayland" : "headless")};
  if (parent) env.push_back("WAYLAND_DISPLAY=" + parent->socket());
  child_.emplace(std::move(argv), std::move(env), tmp_ / "sway.log");
  const bool up = wait_until(
      [&] {
        find_sockets();
        return !socket_.empty() && !ipc_.empty();
      },
      20s);
  if (!up) ADD_FAILURE() << "sway did not start: " << log();
}

std::string Sway::log() const {
  std::ifstream in(tmp_ / "sway.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json Sway::msg(std::vector<std::string> args) const {
  std::vector<std::string> argv{"swaymsg", "-r", "-s", ipc_};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto out = run_command(std::move(argv), tmp_ / "swaymsg.out");
  if (!out) return nullptr;
  return nlohmann::json::parse(*out, nullptr, false);
}

std::vector<std::string> Sway::output_names() const {
  std::vector<std::string> names;
  const auto outputs = msg({"-t", "get_outputs"});
  if (outputs.is_array()) {
    for (const auto& o : outputs) names.push_back(o.value("name", ""));
  }
  return names;
}

void Sway::find_sockets() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runtime_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = e.path().string();
    if (name.starts_with("sway-ipc.")) ipc_ = e.path().string();
  }
}

}  // namespace kelvaro::test
