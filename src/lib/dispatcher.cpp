#include "lib/dispatcher.hpp"

#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "app/update_check.hpp"
#include "app/window_chrome.hpp"
#include "app/window_ops.hpp"
#include "timer/idle_commands.hpp"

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
      .current_profile_id = [p = *pool] { return db::User::current_id(p).value_or(std::nullopt); },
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
  return app::draws_own_titlebar();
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

  if (cmd == "cmd_idle_window_ready" || cmd == "cmd_keep_idle_time" || cmd == "cmd_stop_after_idle" ||
      cmd == "cmd_resume_after_idle") {
    std::optional<std::string> project;
    if (cmd == "cmd_resume_after_idle") {
      const auto it = call.args.find("projectId");
      if (it != call.args.end() && !it->is_null()) {
        if (!it->is_string()) {
          reply.reject(invalid_argument_text(cmd, "projectId", "a text or null"));
          return true;
        }
        project = it->get<std::string>();
      }
    }
    app.runtime->spawn([app, cmd, project, reply]() -> rt::Task<void> {
      auto state = app.registry->timer.get();
      if (!state) {
        reply.reject(std::string(kNotReady));
        co_return;
      }
      timer::IdleCommandContext ctx{.state = *state,
                                    .close_idle_and_enable_main = [app] { app::close_idle_and_enable_main(app); }};
      timer::IdleCommandResult r;
      if (cmd == "cmd_idle_window_ready") {
        auto op = timer::cmd_idle_window_ready(std::move(ctx));
        r = co_await std::move(op);
      } else if (cmd == "cmd_keep_idle_time") {
        auto op = timer::cmd_keep_idle_time(std::move(ctx));
        r = co_await std::move(op);
      } else if (cmd == "cmd_stop_after_idle") {
        auto op = timer::cmd_stop_after_idle(std::move(ctx));
        r = co_await std::move(op);
      } else {
        auto op = timer::cmd_resume_after_idle(std::move(ctx), project);
        r = co_await std::move(op);
      }
      answer(reply, r);
    });
    return true;
  }

  if (cmd == "cmd_update_tray_status") {
    const auto running = call.args.find("isRunning");
    const auto time = call.args.find("timeStr");
    if (running == call.args.end() || !running->is_boolean()) {
      reply.reject(invalid_argument_text(cmd, "isRunning", "a boolean"));
      return true;
    }
    if (time == call.args.end() || !time->is_string()) {
      reply.reject(invalid_argument_text(cmd, "timeStr", "a text"));
      return true;
    }
    app.runtime->spawn(
        [app, is_running = running->get<bool>(), text = time->get<std::string>(), reply]() -> rt::Task<void> {
          auto r = app::cmd_update_tray_status(app, is_running, text);
          r ? reply.resolve(nullptr) : reply.reject(r.error().message);
          co_return;
        });
    return true;
  }

  if (cmd == "cmd_open_report_window" || cmd == "cmd_open_about_window" || cmd == "cmd_open_preferences_window" ||
      cmd == "cmd_open_check_updates_window") {
    app.runtime->spawn([app, cmd, reply]() -> rt::Task<void> {
      Result<void> r;
      if (cmd == "cmd_open_report_window") {
        r = app::cmd_open_report_window(app);
      } else if (cmd == "cmd_open_about_window") {
        r = app::cmd_open_about_window(app);
      } else if (cmd == "cmd_open_preferences_window") {
        r = app::cmd_open_preferences_window(app);
      } else {
        r = app::cmd_open_check_updates_window(app);
      }
      r ? reply.resolve(nullptr) : reply.reject(r.error().message);
      co_return;
    });
    return true;
  }

  return false;
}

void on_window_event(const Program& program, shell::WindowEvent& event) {
  app::on_window_event(program.app, event, [](app::AppHandle a) { return app::check_for_updates_on_focus(a); });
}

}  // namespace kelvaro::lib
