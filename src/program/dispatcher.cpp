#include "program/dispatcher.hpp"

#include "app/main_window.hpp"
#include "app/update_check.hpp"
#include "app/window_chrome.hpp"
#include "commands/table.hpp"

namespace kelvaro::program {

bool draws_own_titlebar() {
  return app::draws_own_titlebar();
}

bool dispatch(const Program& program, const shell::Invocation& call, const shell::Responder& reply) {
  const commands::Context ctx{
      .app = program.app,
      .api_root = [&program] { return api_root(program.app); },
      .after_consent = [&program] { start_after_consent(program); },
  };
  return commands::dispatch(ctx, call, reply);
}

void on_window_event(const Program& program, shell::WindowEvent& event) {
  app::on_window_event(program.app, event, [](app::AppHandle a) { return app::check_for_updates_on_focus(a); });
}

}  // namespace kelvaro::program
