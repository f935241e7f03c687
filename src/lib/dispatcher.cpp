#include "lib/dispatcher.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/privacy.hpp"
#include "db/db.hpp"
#include "db/models/user.hpp"
#include "timer/commands.hpp"
#include "timer/slot_db.hpp"

namespace kelvaro::lib {

namespace {

constexpr std::string_view kNotReady = "the timer is not running yet";

std::optional<std::int64_t> current_profile_id(const db::Pool& pool) {
  auto user = db::User::get_current(pool);
  if (user && *user) return (*user)->id;
  return std::nullopt;
}

// The timer commands' context from the registered state; none before the tracking half has started.
std::optional<timer::TimerCommandContext> timer_context(const app::AppHandle& app) {
  auto state = app.registry->timer.get();
  auto settings = app.registry->tracking_settings.get();
  auto pool = app.registry->pool.get();
  if (!state || !settings || !pool) return std::nullopt;
  return timer::TimerCommandContext{
      .sender = state->command_tx,
      .settings = *settings,
      .db = timer::make_pool_slot_db(*pool),
      .clock = app.clock,
      .current_profile_id = [p = *pool] { return current_profile_id(p); },
  };
}

void answer(const shell::Responder& reply, const tl::expected<void, std::string>& r) {
  r ? reply.resolve(nullptr) : reply.reject(r.error());
}

}  // namespace

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

bool draws_own_titlebar() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (session && std::string_view(session) == "wayland") || (wayland && *wayland);
}

bool dispatch(const Program& program, const shell::Invocation& call, const shell::Responder& reply) {
  const app::AppHandle& app = program.app;
  const std::string& cmd = call.command;

  if (cmd == "cmd_draws_own_titlebar") {
    reply.resolve(draws_own_titlebar());
    return true;
  }

  if (cmd == "cmd_is_privacy_accepted") {
    app.runtime->spawn([dir = app.data_dir, reply]() -> rt::Task<void> {
      auto r = app::cmd_is_privacy_accepted(dir);
      r ? reply.resolve(*r) : reply.reject(r.error().message);
      co_return;
    });
    return true;
  }
  if (cmd == "cmd_accept_privacy") {
    app.runtime->spawn([&program, reply]() -> rt::Task<void> {
      auto r = app::cmd_accept_privacy(program.app.data_dir, *program.app.windows);
      if (!r) {
        reply.reject(r.error().message);
        co_return;
      }
      start_after_consent(program);
      reply.resolve(nullptr);
    });
    return true;
  }
  if (cmd == "cmd_decline_privacy") {
    app.runtime->spawn([lifecycle = app.lifecycle, reply]() -> rt::Task<void> {
      app::cmd_decline_privacy(*lifecycle);
      reply.resolve(nullptr);
      co_return;
    });
    return true;
  }

  if (cmd == "start_worker_timer") {
    const auto it = call.args.find("projectId");
    if (it == call.args.end() || !it->is_string()) {
      reply.reject(invalid_argument_text(cmd, "projectId", "a text"));
      return true;
    }
    app.runtime->spawn([app, project = it->get<std::string>(), reply]() -> rt::Task<void> {
      auto ctx = timer_context(app);
      if (!ctx) {
        reply.reject_value(timer::to_json(timer::StartTimerError{std::string(kNotReady), std::nullopt}));
        co_return;
      }
      auto op = timer::start_worker_timer(std::move(*ctx), project);
      auto r = co_await std::move(op);
      r ? reply.resolve(nullptr) : reply.reject_value(timer::to_json(r.error()));
    });
    return true;
  }
  if (cmd == "stop_worker_timer" || cmd == "break_worker_timer") {
    const bool stop = cmd == "stop_worker_timer";
    app.runtime->spawn([app, stop, reply]() -> rt::Task<void> {
      auto ctx = timer_context(app);
      if (!ctx) {
        reply.reject(std::string(kNotReady));
        co_return;
      }
      auto op = stop ? timer::stop_worker_timer(std::move(*ctx)) : timer::break_worker_timer(std::move(*ctx));
      auto r = co_await std::move(op);
      answer(reply, r);
    });
    return true;
  }

  return false;
}

void on_window_event(const Program& program, shell::WindowEvent& event) {
  const app::AppHandle& app = program.app;
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  if (event.label() == "privacy") {
    app.runtime->spawn([dir = app.data_dir, lifecycle = app.lifecycle]() -> rt::Task<void> {
      app::on_privacy_window_closed(dir, *lifecycle);
      co_return;
    });
    return;
  }
  if (event.label() != "main") return;
  // Closing the main window never ends the program once the store is open: it hides to the tray when nothing is
  // waiting for upload and no session runs, else the page decides.
  auto pool = app.registry->pool.get();
  if (!pool) {
    app.lifecycle->exit(0);
    return;
  }
  event.prevent_close();
  app.runtime->spawn([app, pool = *pool]() -> rt::Task<void> {
    const auto pending = db::count_pending_uploads(pool, current_profile_id(pool).value_or(0));
    const std::int64_t unsynced = pending ? *pending : 0;
    auto state = app.registry->timer.get();
    const bool running = state && state->is_running.load();
    (void)app.events->emit_all("close-requested-with-unsynced",
                               {{"unsynced_count", unsynced}, {"timer_running", running}});
    if (unsynced == 0 && !running) {
      (void)app.events->emit_all("hid-to-tray", nullptr);
      (void)app.windows->hide("main");
    }
    co_return;
  });
}

}  // namespace kelvaro::lib
