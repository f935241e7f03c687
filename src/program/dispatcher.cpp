#include "program/dispatcher.hpp"

#include "commands/autostart.hpp"
#include "commands/prefs.hpp"
#include "app/quit.hpp"
#include "commands/system_settings.hpp"
#include "app/timer_state.hpp"
#include "commands/updates.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "app/update_check.hpp"
#include "app/window_chrome.hpp"
#include "app/window_ops.hpp"
#include "commands/idle.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "commands/account.hpp"
#include "commands/settings.hpp"
#include "commands/projects.hpp"
#include "app/privacy.hpp"
#include "db/db.hpp"
#include "db/models/user.hpp"
#include "commands/notes.hpp"
#include "commands/report.hpp"
#include "commands/timer.hpp"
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

// An argument key as a template argument, so one reader serves every key.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

std::string_view json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

template <Key K>
Read<std::string> text_arg(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json::const_iterator it = args.find(K.view());
  if (it == args.end()) return tl::unexpected(missing_argument_text(command, K.view()));
  if (!it->is_string()) return tl::unexpected(invalid_argument_text(command, K.view(), json_kind(*it), "a string"));
  return it->get<std::string>();
}

// Absent and null both read as none.
template <Key K>
Read<std::optional<std::string>> optional_text_arg(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json::const_iterator it = args.find(K.view());
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return tl::unexpected(invalid_argument_text(command, K.view(), json_kind(*it), "a string or null"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

template <Key K>
Read<bool> bool_arg(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json::const_iterator it = args.find(K.view());
  if (it == args.end()) return tl::unexpected(missing_argument_text(command, K.view()));
  if (!it->is_boolean()) return tl::unexpected(invalid_argument_text(command, K.view(), json_kind(*it), "a boolean"));
  return it->get<bool>();
}

// Two arguments, read in order: the first that does not fit decides the rejection.
template <auto First, auto Second>
auto both(std::string_view command, const nlohmann::json& args)
    -> Read<std::pair<typename decltype(First(command, args))::value_type,
                      typename decltype(Second(command, args))::value_type>> {
  auto a = First(command, args);
  if (!a) return tl::unexpected(std::move(a.error()));
  auto b = Second(command, args);
  if (!b) return tl::unexpected(std::move(b.error()));
  return std::make_pair(std::move(*a), std::move(*b));
}

Read<std::string> project_id(std::string_view command, const nlohmann::json& args) {
  return text_arg<"projectId">(command, args);
}

Read<std::optional<std::string>> optional_project_id(std::string_view command, const nlohmann::json& args) {
  return optional_text_arg<"projectId">(command, args);
}

struct TrayStatus {
  bool is_running = false;
  std::string text;
};

Read<TrayStatus> tray_status(std::string_view command, const nlohmann::json& args) {
  auto read = both<bool_arg<"isRunning">, text_arg<"timeStr">>(command, args);
  if (!read) return tl::unexpected(std::move(read.error()));
  return TrayStatus{read->first, std::move(read->second)};
}

// Readers for bodies called with their arguments spread out of a tuple; the first misfit decides the rejection.
template <Key K>
Read<std::tuple<std::string>> one_text(std::string_view command, const nlohmann::json& args) {
  auto v = text_arg<K>(command, args);
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::tuple<std::string>(std::move(*v));
}

template <Key First, Key Second>
Read<std::tuple<std::string, std::string>> two_texts(std::string_view command, const nlohmann::json& args) {
  auto read = both<text_arg<First>, text_arg<Second>>(command, args);
  if (!read) return tl::unexpected(std::move(read.error()));
  return std::tuple<std::string, std::string>(std::move(read->first), std::move(read->second));
}

Read<std::tuple<bool>> compact_arg(std::string_view command, const nlohmann::json& args) {
  auto v = bool_arg<"compact">(command, args);
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::tuple<bool>(*v);
}

Read<std::tuple<app::UiPrefsPatch>> patch_arg(std::string_view command, const nlohmann::json& args) {
  const auto it = args.find("patch");
  if (it == args.end()) return tl::unexpected(missing_argument_text(command, "patch"));
  auto patch = app::ui_prefs_patch_from_json(*it);
  if (!patch)
    return tl::unexpected(fmt::format("invalid args `patch` for command `{}`: {}", command, patch.error().message));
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

// ---- Account, organisation and project commands: blocking bodies over the registered pool and the program's
// server root, run on the blocking pool.

constexpr std::string_view kNoDatabase = "the database is not open yet";

template <class T>
nlohmann::ordered_json page_value(T value) {
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return nlohmann::ordered_json(std::move(value));
  }
}

// Runs body(pool, root) on the blocking pool and answers its result (null for none) or its error text.
template <class F>
rt::Task<void> on_pool(const Program& program, const shell::Responder& reply, F body) {
  auto pool = program.app.registry->pool.get();
  if (!pool) {
    reply.reject(std::string(kNoDatabase));
    co_return;
  }
  auto root = api_root();
  if (!root) {
    reply.reject(root.error().message);
    co_return;
  }
  const db::Pool& p = *pool;
  const api::ApiRoot& r = *root;
  auto run = rt::run_blocking([&] { return body(p, r); });
  auto result = co_await std::move(run);
  if (!result) {
    reply.reject(result.error().message);
    co_return;
  }
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    reply.resolve(nullptr);
  } else {
    reply.resolve(page_value(std::move(*result)));
  }
}

rt::Task<void> login(const Program& program, std::pair<std::string, std::string> credentials, shell::Responder reply) {
  auto op = on_pool(program, reply, [&](const db::Pool& pool, const api::ApiRoot& root) -> Result<json::OrderedJson> {
    KELVARO_TRY(user, commands::cmd_login(program.app, pool, root, credentials.first, credentials.second));
    return user.to_json();
  });
  co_await std::move(op);
}

rt::Task<void> logout(const Program& program, bool keep_data, shell::Responder reply) {
  auto pool = program.app.registry->pool.get();
  if (!pool) {
    reply.reject(std::string(kNoDatabase));
    co_return;
  }
  auto op = commands::cmd_logout(program.app, *pool, keep_data);
  auto r = co_await std::move(op);
  answer(reply, r);
}

rt::Task<void> get_current_user(const Program& program, NoArgs, shell::Responder reply) {
  auto op = on_pool(program, reply,
                    [](const db::Pool& pool, const api::ApiRoot&) { return commands::cmd_get_current_user(pool); });
  co_await std::move(op);
}

rt::Task<void> refresh_user(const Program& program, NoArgs, shell::Responder reply) {
  auto op = on_pool(program, reply, [&](const db::Pool& pool, const api::ApiRoot& root) {
    return commands::cmd_refresh_user(program.app, pool, root);
  });
  co_await std::move(op);
}

rt::Task<void> get_projects(const Program& program, NoArgs, shell::Responder reply) {
  auto op = on_pool(program, reply,
                    [](const db::Pool& pool, const api::ApiRoot&) { return commands::cmd_get_projects(pool); });
  co_await std::move(op);
}

rt::Task<void> refresh_projects(const Program& program, NoArgs, shell::Responder reply) {
  auto op = on_pool(program, reply, [&](const db::Pool& pool, const api::ApiRoot& root) {
    return commands::cmd_refresh_projects(program.app, pool, root);
  });
  co_await std::move(op);
}

rt::Task<void> refresh_settings(const Program& program, NoArgs, shell::Responder reply) {
  auto op = on_pool(program, reply, [&](const db::Pool& pool, const api::ApiRoot& root) {
    return commands::cmd_refresh_settings(program.app, pool, root);
  });
  co_await std::move(op);
}

rt::Task<void> apply_project_settings(const Program& program, std::optional<std::string> org_id,
                                      shell::Responder reply) {
  auto op = on_pool(program, reply, [&](const db::Pool& pool, const api::ApiRoot& root) {
    return commands::cmd_apply_project_settings(program.app, pool, root, org_id);
  });
  co_await std::move(op);
}

rt::Task<void> get_data_collection_status(const Program& program, NoArgs, shell::Responder reply) {
  reply.resolve(commands::cmd_get_data_collection_status(program.app));
  co_return;
}

// Copies the last probe's result; never probes itself.
rt::Task<void> get_online_status(const Program& program, NoArgs, shell::Responder reply) {
  auto cache = program.app.registry->online_status.get();
  const std::optional<bool> online = cache ? cache->get() : std::nullopt;
  online ? reply.resolve(*online) : reply.resolve(nullptr);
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
    row<Runs::AsTask, both<text_arg<"email">, text_arg<"password">>, login>("cmd_login"),
    row<Runs::AsTask, bool_arg<"keepData">, logout>("cmd_logout"),
    row<Runs::AsTask, no_args, get_current_user>("cmd_get_current_user"),
    row<Runs::AsTask, no_args, get_projects>("cmd_get_projects"),
    row<Runs::AsTask, no_args, refresh_projects>("cmd_refresh_projects"),
    row<Runs::AsTask, optional_text_arg<"orgId">, apply_project_settings>("cmd_apply_project_settings"),
    row<Runs::AsTask, no_args, refresh_settings>("cmd_refresh_settings"),
    row<Runs::AsTask, no_args, refresh_user>("cmd_refresh_user"),
    row<Runs::AtOnce, no_args, titlebar>("cmd_draws_own_titlebar"),
    row<Runs::AsTask, no_args, get_online_status>("cmd_get_online_status"),
    row<Runs::AsTask, no_args, get_data_collection_status>("cmd_get_data_collection_status"),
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
    row<Runs::AsTask, no_args, blocking<app::cmd_get_unsynced_count, NoArgs>>("cmd_get_unsynced_count"),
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
    row<Runs::AsTask, one_text<"key">, blocking<app::cmd_get_preference, std::tuple<std::string>>>(
        "cmd_get_preference"),
    row<Runs::AsTask, two_texts<"key", "value">,
        blocking<app::cmd_set_preference, std::tuple<std::string, std::string>>>("cmd_set_preference"),
    row<Runs::AsTask, two_texts<"projectId", "content">,
        blocking<notes::cmd_add_note, std::tuple<std::string, std::string>>>("cmd_add_note"),
    row<Runs::AsTask, one_text<"since">, blocking<notes::cmd_list_session_notes, std::tuple<std::string>>>(
        "cmd_list_session_notes"),
    row<Runs::AsTask, no_args, blocking<notes::cmd_get_require_notes, NoArgs>>("cmd_get_require_notes"),
    row<Runs::AsTask, one_text<"projectId">, blocking<notes::cmd_open_notes_window, std::tuple<std::string>>>(
        "cmd_open_notes_window"),
    row<Runs::AsTask, no_args, blocking<report::cmd_open_report_window, NoArgs>>("cmd_open_report_window"),
    row<Runs::AsTask, one_text<"description">, blocking<report::cmd_submit_error_report, std::tuple<std::string>>>(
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

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view given,
                                  std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command, given,
                     expected);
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
