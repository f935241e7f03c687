#include "commands/windows.hpp"

namespace kelvaro::commands {

rt::Task<void> stop_and_quit(app::AppHandle app, std::chrono::milliseconds limit) {
  if (auto timer = app.registry->timer.get()) {
    auto stop = app::stop_running_session(*timer, limit);
    (void)co_await std::move(stop);
  }
  app.lifecycle->exit(0);
}

rt::Task<Answer> cmd_stop_and_quit(Context ctx, NoArgs) {
  auto quit = stop_and_quit(ctx.app);
  co_await std::move(quit);
  co_return json::OrderedJson(nullptr);
}

Answer cmd_force_quit(const Context& ctx, const NoArgs&) {
  ctx.app.lifecycle->exit(0);
  return json::OrderedJson(nullptr);
}

}  // namespace kelvaro::commands
