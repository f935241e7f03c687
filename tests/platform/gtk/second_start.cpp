// A second start of a shell program: given the first one's application id, it must hand over and exit 0.
#include <cstdio>

#include "platform/gtk/shell.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s APP_ID\n", argv[0]);
    return 2;
  }
  kelvaro::shell::ShellConfig cfg;
  cfg.app_id = argv[1];
  kelvaro::shell::WindowOptions main_window;
  main_window.label = "main";
  main_window.visible = false;
  cfg.windows.push_back(main_window);
  kelvaro::shell::Shell shell(std::move(cfg));
  auto started = shell.start();
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message.c_str());
    return 3;
  }
  // Reaching the loop would mean two instances run at once.
  return *started == kelvaro::shell::Shell::StartResult::HandedOver ? 0 : 4;
}
