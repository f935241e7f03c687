#pragma once
// A sway compositor of the test's own: the headless backend (pixman renderer, no input devices) or nested in
// another sway, in a runtime directory of its own, driven through its IPC. Under root the compositor runs as
// "nobody" (sway refuses root), whose sockets root can still reach. Also the small process helpers the Wayland
// tests share.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace kelvaro::test {

bool running_as_root();

// A process group of our own, ended by its id (SIGTERM, then SIGKILL after 5 s).
class Child {
 public:
  // `env` replaces the environment; `out` takes standard output and error.
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& out);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs a command (in this process's environment) to its end and returns what it wrote, or nothing when it failed.
std::optional<std::string> run_command(std::vector<std::string> argv, const std::filesystem::path& out);

class Sway {
 public:
  // `config` is added to the configuration after "xwayland disable"; `parent`: a sway whose outputs become this
  // one's windows (the nested backend); none for the headless one.
  explicit Sway(const std::string& config, const Sway* parent = nullptr);

  // The absolute path of the Wayland socket (WAYLAND_DISPLAY takes it as it is).
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  std::string log() const;
  // A command through sway's IPC; its JSON answer, or null when swaymsg failed.
  nlohmann::json msg(std::vector<std::string> args) const;
  std::vector<std::string> output_names() const;

 private:
  void find_sockets();

  TempDir tmp_;
  std::filesystem::path runtime_;
  std::optional<Child> child_;
  std::string socket_;
  std::string ipc_;
};

}  // namespace kelvaro::test
