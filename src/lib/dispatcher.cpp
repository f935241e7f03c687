#include "lib/dispatcher.hpp"

#include "app/commands/autostart.hpp"
#include "app/commands/prefs.hpp"
#include "app/commands/quit.hpp"
#include "app/commands/system_settings.hpp"
#include "app/commands/timer_state.hpp"
#include "app/commands/updates.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "app/update_check.hpp"
#include "app/window_chrome.hpp"
#include "app/window_ops.hpp"
#include "timer/idle_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "app/privacy.hpp"
#include "db/db.hpp"
#include "db/models/user.hpp"
#include "notes/commands.hpp"
#include "report/commands.hpp"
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

void answer(const shell::Responder& reply, const Result<void>& r) {
  r ? reply.resolve(nullptr) : reply.reject(r.error().message);
}

// ---- Argument readers: the page's arguments, or the rejection text when they do not fit the command.

template <class A>
using Read = tl::expected<A, std::string>;
struct NoArgs {};

Read<NoArgs> no_args(std::string_view, const nlohmann::json&) {
  return NoArgs{};
}

Read<std::string> project_id(std::string_view command, const nlohmann::json& args) {
  const auto it = args.find("projectId");
  if (it == args.end() || !it->is_string())
    return tl::unexpected(invalid_argument_text(command, "projectId", "a text"));
  return it->get<std::string>();
}

Read<std::optional<std::string>> optional_project_id(std::string_view command, const nlohmann::json& args) {
  const auto it = args.find("projectId");
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::unexpected(invalid_argument_text(command, "projectId", "a text or null"));
  return std::optional<std::string>(it->get<std::string>());
}

struct TrayStatus {
  bool is_running = false;
  std::string text;
};

Read<TrayStatus> tray_status(std::string_view command, const nlohmann::json& args) {
  const auto running = args.find("isRunning");
  if (running == args.end() || !running->is_boolean()) {
    return tl::unexpected(invalid_argument_text(command, "isRunning", "a boolean"));
  }
  const auto time = args.find("timeStr");
  if (time == args.end() || !time->is_string()) {
    return tl::unexpected(invalid_argument_text(command, "timeStr", "a text"));
  }
  return TrayStatus{running->get<bool>(), time->get<std::string>()};
}

// Required arguments read in order; the first misfit decides the rejection.
Read<std::string> text_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return tl::unexpected(invalid_argument_text(command, key, "a text"));
  return it->get<std::string>();
}

template <const char* Key>
Read<std::tuple<std::string>> one_text(std::string_view command, const nlohmann::json& args) {
  auto v = text_arg(command, args, Key);
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::tuple<std::string>(std::move(*v));
}

template <const char* First, const char* Second>
Read<std::tuple<std::string, std::string>> two_texts(std::string_view command, const nlohmann::json& args) {
  auto a = text_arg(command, args, First);
  if (!a) return tl::unexpected(std::move(a.error()));
  auto b = text_arg(command, args, Second);
  if (!b) return tl::unexpected(std::move(b.error()));
  return std::tuple<std::string, std::string>(std::move(*a), std::move(*b));
}

constexpr char kKey[] = "key";
constexpr char kValue[] = "value";
constexpr char kProjectId[] = "projectId";
constexpr char kContent[] = "content";
constexpr char kSince[] = "since";
constexpr char kDescription[] = "description";

Read<std::tuple<bool>> compact_arg(std::string_view command, const nlohmann::json& args) {
  const auto it = args.find("compact");
  if (it == args.end() || !it->is_boolean())
    return tl::unexpected(invalid_argument_text(command, "compact", "a boolean"));
  return std::tuple<bool>(it->get<bool>());
}

Read<std::tuple<app::UiPrefsPatch>> patch_arg(std::string_view command, const nlohmann::json& args) {
  const auto it = args.find("patch");
  if (it == args.end()) return tl::unexpected(invalid_argument_text(command, "patch", "an object"));
  auto patch = app::ui_prefs_patch_from_json(*it);
  if (!patch) return tl::unexpected(invalid_argument_text(command, "patch", patch.error().message));
  return std::tuple<app::UiPrefsPatch>(std::move(*patch));
}

// ---- Handlers. At-once handlers answer on the UI thread; task handlers run on the runtime.

void titlebar(const Program&, NoArgs, const shell::Responder& reply) {
  reply.resolve(draws_own_titlebar());
}

// The consent file is read and written on the blocking pool.
rt::Task<void> is_privacy_accepted(const Program& program, NoArgs, shell::Responder reply) {
  const std::filesystem::path& dir = program.app.data_dir;
  auto read = program.app.runtime->run_blocking([&dir] { return app::cmd_is_privacy_accepted(dir); });
  auto r = co_await std::move(read);
  r ? reply.resolve(*r) : reply.reject(r.error().message);
}

rt::Task<void> accept_privacy(const Program& program, NoArgs, shell::Responder reply) {
  const app::AppHandle& app = program.app;
  auto store = app.runtime->run_blocking([&app] { return app::cmd_accept_privacy(app.data_dir, *app.windows); });
  auto r = co_await std::move(store);
  if (!r) {
    reply.reject(r.error().message);
    co_return;
  }
  start_after_consent(program);
  reply.resolve(nullptr);
}

rt::Task<void> decline_privacy(const Program& program, NoArgs, shell::Responder reply) {
  app::cmd_decline_privacy(*program.app.lifecycle);
  reply.resolve(nullptr);
  co_return;
}

rt::Task<void> start_timer(const Program& program, std::string project, shell::Responder reply) {
  auto ctx = timer_context(program.app);
  if (!ctx) {
    reply.reject_value(timer::to_json(timer::StartTimerError{std::string(kNotReady), std::nullopt}));
    co_return;
  }
  auto op = timer::start_worker_timer(std::move(*ctx), project);
  auto r = co_await std::move(op);
  r ? reply.resolve(nullptr) : reply.reject_value(timer::to_json(r.error()));
}

template <auto Op>
rt::Task<void> timer_command(const Program& program, NoArgs, shell::Responder reply) {
  auto ctx = timer_context(program.app);
  if (!ctx) {
    reply.reject(std::string(kNotReady));
    co_return;
  }
  auto op = Op(std::move(*ctx));
  auto r = co_await std::move(op);
  answer(reply, r);
}

template <auto Op, class A>
rt::Task<void> idle_command(const Program& program, A args, shell::Responder reply) {
  auto state = program.app.registry->timer.get();
  if (!state) {
    reply.reject(std::string(kNotReady));
    co_return;
  }
  timer::IdleCommandContext ctx{
      .state = *state, .close_idle_and_enable_main = [app = program.app] { app::close_idle_and_enable_main(app); }};
  auto op = [&] {
    if constexpr (std::is_same_v<A, NoArgs>) {
      return Op(std::move(ctx));
    } else {
      return Op(std::move(ctx), std::move(args));
    }
  }();
  auto r = co_await std::move(op);
  answer(reply, r);
}

rt::Task<void> update_tray_status(const Program& program, TrayStatus status, shell::Responder reply) {
  answer(reply, app::cmd_update_tray_status(program.app, status.is_running, status.text));
  co_return;
}

template <auto Open>
rt::Task<void> open_window(const Program& program, NoArgs, shell::Responder reply) {
  answer(reply, Open(program.app));
  co_return;
}

// ---- Page-command bodies that give a value or a failure. Each outcome becomes the page's answer.

app::CommandResult outcome(app::CommandResult r) {
  return r;
}
app::CommandResult outcome(const Result<void>& r) {
  if (!r) return tl::unexpected(r.error().message);
  return json::OrderedJson(nullptr);
}
app::CommandResult outcome(const Result<db::Note>& r) {
  if (!r) return tl::unexpected(r.error().message);
  return r->to_json();
}
app::CommandResult outcome(const Result<std::vector<db::Note>>& r) {
  if (!r) return tl::unexpected(r.error().message);
  auto out = json::OrderedJson::array();
  for (const auto& n : *r) out.push_back(n.to_json());
  return out;
}
app::CommandResult outcome(json::OrderedJson v) {
  return v;
}

void answer(const shell::Responder& reply, const app::CommandResult& r) {
  r ? reply.resolve(*r) : reply.reject(r.error());
}

template <auto Body, class A>
app::CommandResult run_body(const app::AppHandle& app, A& args) {
  auto call = [&](auto&... a) -> app::CommandResult {
    using R = decltype(Body(app, a...));
    if constexpr (std::is_void_v<R>) {
      Body(app, a...);
      return json::OrderedJson(nullptr);
    } else if constexpr (std::is_same_v<R, bool> || std::is_arithmetic_v<R>) {
      return json::OrderedJson(Body(app, a...));
    } else {
      return outcome(Body(app, a...));
    }
  };
  if constexpr (std::is_same_v<A, NoArgs>) {
    return call();
  } else {
    return std::apply(call, args);
  }
}

// A body that reads the database or a file, or waits for a window: it runs on the blocking pool.
template <auto Body, class A>
rt::Task<void> blocking(const Program& program, A args, shell::Responder reply) {
  const app::AppHandle& app = program.app;
  auto op = app.runtime->run_blocking([&app, &args] { return run_body<Body>(app, args); });
  answer(reply, co_await std::move(op));
}

rt::Task<void> stop_and_quit(const Program& program, NoArgs, shell::Responder reply) {
  auto quit = app::cmd_stop_and_quit(program.app);
  co_await std::move(quit);
  reply.resolve(nullptr);
}

template <auto Body>
rt::Task<void> async_body(const Program& program, NoArgs, shell::Responder reply) {
  auto op = Body(program.app);
  answer(reply, co_await std::move(op));
}

// ---- The table.

enum class Runs { AtOnce, AsTask };

using Start = void (*)(const Program&, const shell::Invocation&, const shell::Responder&);

struct Command {
  std::string_view name;
  Runs runs;
  Start start;
};

// Reads the arguments (a misfit is answered at once, before any body runs), then runs the handler where the row
// says.
template <Runs R, auto Reader, auto Handler>
void start(const Program& program, const shell::Invocation& call, const shell::Responder& reply) {
  auto args = Reader(call.command, call.args);
  if (!args) {
    reply.reject(std::move(args.error()));
    return;
  }
  if constexpr (R == Runs::AtOnce) {
    Handler(program, std::move(*args), reply);
  } else {
    program.app.runtime->spawn([&program, a = std::move(*args), reply]() mutable -> rt::Task<void> {
      auto body = Handler(program, std::move(a), reply);
      co_await std::move(body);
    });
  }
}

template <Runs R, auto Reader, auto Handler>
constexpr Command row(std::string_view name) {
  return {name, R, &start<R, Reader, Handler>};
}

constexpr auto kCommands = std::to_array<Command>({
    row<Runs::AtOnce, no_args, titlebar>("cmd_draws_own_titlebar"),
    row<Runs::AsTask, no_args, is_privacy_accepted>("cmd_is_privacy_accepted"),
    row<Runs::AsTask, no_args, accept_privacy>("cmd_accept_privacy"),
    row<Runs::AsTask, no_args, decline_privacy>("cmd_decline_privacy"),
    row<Runs::AsTask, project_id, start_timer>("start_worker_timer"),
    row<Runs::AsTask, no_args, timer_command<timer::stop_worker_timer>>("stop_worker_timer"),
    row<Runs::AsTask, no_args, timer_command<timer::break_worker_timer>>("break_worker_timer"),
    row<Runs::AsTask, no_args, idle_command<timer::cmd_idle_window_ready, NoArgs>>("cmd_idle_window_ready"),
    row<Runs::AsTask, no_args, idle_command<timer::cmd_keep_idle_time, NoArgs>>("cmd_keep_idle_time"),
    row<Runs::AsTask, no_args, idle_command<timer::cmd_stop_after_idle, NoArgs>>("cmd_stop_after_idle"),
    row<Runs::AsTask, optional_project_id, idle_command<timer::cmd_resume_after_idle, std::optional<std::string>>>(
        "cmd_resume_after_idle"),
    row<Runs::AsTask, tray_status, update_tray_status>("cmd_update_tray_status"),
    row<Runs::AsTask, no_args, open_window<app::cmd_open_about_window>>("cmd_open_about_window"),
    row<Runs::AsTask, no_args, open_window<app::cmd_open_preferences_window>>("cmd_open_preferences_window"),
    row<Runs::AsTask, no_args, open_window<app::cmd_open_check_updates_window>>("cmd_open_check_updates_window"),
    row<Runs::AsTask, no_args, blocking<app::cmd_get_today_secs, NoArgs>>("cmd_get_today_secs"),
    row<Runs::AsTask, no_args, blocking<app::cmd_get_timer_state, NoArgs>>("cmd_get_timer_state"),
    row<Runs::AsTask, no_args, blocking<app::cmd_force_quit, NoArgs>>("cmd_force_quit"),
    row<Runs::AsTask, no_args, blocking<app::cmd_open_accessibility_settings, NoArgs>>(
        "cmd_open_accessibility_settings"),
    row<Runs::AsTask, no_args, blocking<app::cmd_open_screen_recording_settings, NoArgs>>(
        "cmd_open_screen_recording_settings"),
    row<Runs::AsTask, no_args, stop_and_quit>("cmd_stop_and_quit"),
    row<Runs::AsTask, no_args, async_body<app::cmd_download_and_install>>("cmd_download_and_install"),
    row<Runs::AsTask, no_args, blocking<app::cmd_autostart_enable, NoArgs>>("cmd_autostart_enable"),
    row<Runs::AsTask, no_args, blocking<app::cmd_autostart_disable, NoArgs>>("cmd_autostart_disable"),
    row<Runs::AsTask, no_args, blocking<app::cmd_autostart_is_enabled, NoArgs>>("cmd_autostart_is_enabled"),
    row<Runs::AsTask, no_args, blocking<app::cmd_get_pending_update, NoArgs>>("cmd_get_pending_update"),
    row<Runs::AsTask, one_text<kKey>, blocking<app::cmd_get_preference, std::tuple<std::string>>>("cmd_get_preference"),
    row<Runs::AsTask, two_texts<kKey, kValue>, blocking<app::cmd_set_preference, std::tuple<std::string, std::string>>>(
        "cmd_set_preference"),
    row<Runs::AsTask, two_texts<kProjectId, kContent>,
        blocking<notes::cmd_add_note, std::tuple<std::string, std::string>>>("cmd_add_note"),
    row<Runs::AsTask, one_text<kSince>, blocking<notes::cmd_list_session_notes, std::tuple<std::string>>>(
        "cmd_list_session_notes"),
    row<Runs::AsTask, no_args, blocking<notes::cmd_get_require_notes, NoArgs>>("cmd_get_require_notes"),
    row<Runs::AsTask, one_text<kProjectId>, blocking<notes::cmd_open_notes_window, std::tuple<std::string>>>(
        "cmd_open_notes_window"),
    row<Runs::AsTask, no_args, blocking<report::cmd_open_report_window, NoArgs>>("cmd_open_report_window"),
    row<Runs::AsTask, one_text<kDescription>, blocking<report::cmd_submit_error_report, std::tuple<std::string>>>(
        "cmd_submit_error_report"),
    row<Runs::AsTask, no_args, async_body<app::cmd_check_for_updates>>("cmd_check_for_updates"),
    row<Runs::AsTask, no_args, blocking<app::cmd_get_client_prefs, NoArgs>>("cmd_get_client_prefs"),
    row<Runs::AsTask, patch_arg, blocking<app::cmd_set_ui_prefs, std::tuple<app::UiPrefsPatch>>>("cmd_set_ui_prefs"),
    row<Runs::AsTask, compact_arg, blocking<app::cmd_set_compact_mode, std::tuple<bool>>>("cmd_set_compact_mode"),
});

constexpr bool names_are_unique() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    for (std::size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}
static_assert(names_are_unique(), "a command is in the table twice");

}  // namespace

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

bool draws_own_titlebar() {
  return app::draws_own_titlebar();
}

bool dispatch(const Program& program, const shell::Invocation& call, const shell::Responder& reply) {
  const auto it =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == call.command; });
  if (it == kCommands.end()) return false;
  it->start(program, call, reply);
  return true;
}

void on_window_event(const Program& program, shell::WindowEvent& event) {
  app::on_window_event(program.app, event, [](app::AppHandle a) { return app::check_for_updates_on_focus(a); });
}

}  // namespace kelvaro::lib
