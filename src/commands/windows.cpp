#include "commands/windows.hpp"

namespace kelvaro::commands {

rt::Task<void> cmd_stop_and_quit(app::AppHandle app, std::chrono::milliseconds limit) {
  if (auto timer = app.registry->timer.get()) {
    auto stop = app::stop_running_session(*timer, limit);
    (void)co_await std::move(stop);
  }
  app.lifecycle->exit(0);
}

void cmd_force_quit(const app::AppHandle& app) {
  app.lifecycle->exit(0);
}

}  // namespace kelvaro::commands
