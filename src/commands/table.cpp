#include "commands/table.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "app/tray.hpp"
#include "app/window_chrome.hpp"
#include "app/window_ops.hpp"
#include "commands/account.hpp"
#include "commands/arguments.hpp"
#include "commands/autostart.hpp"
#include "commands/idle.hpp"
#include "commands/notes.hpp"
#include "commands/prefs.hpp"
#include "commands/privacy.hpp"
#include "commands/projects.hpp"
#include "commands/report.hpp"
#include "commands/settings.hpp"
#include "commands/timer.hpp"
#include "commands/updates.hpp"
#include "commands/windows.hpp"

namespace kelvaro::commands {

namespace {

// ---- Bodies that are only a line over the application.

Answer titlebar(const Context&, const NoArgs&) {
  return json::OrderedJson(app::draws_own_titlebar());
}

Answer update_tray_status(const Context& ctx, const TrayStatus& status) {
  return done(app::update_tray_status(ctx.app, status.is_running, status.text));
}

template <auto Open>
Answer open_window(const Context& ctx, const NoArgs&) {
  return done(Open(ctx.app));
}

Answer open_notes_window(const Context& ctx, const std::string& project_id) {
  return done(app::open_notes_window(ctx.app, project_id));
}

// Copies the last probe's result; never probes itself.
Answer get_online_status(const Context& ctx, const NoArgs&) {
  auto cache = ctx.app.registry->online_status.get();
  const std::optional<bool> online = cache ? cache->get() : std::nullopt;
  return online ? json::OrderedJson(*online) : json::OrderedJson(nullptr);
}

// ---- The table.

// At once on the UI thread; as a task on the runtime (a body that awaits); blocking, on the runtime's blocking pool.
enum class Runs { AtOnce, AsTask, Blocking };

using Run = void (*)(const Context&, const shell::Invocation&, const shell::Responder&);

struct Command {
  std::string_view name;
  Runs runs;
  Run run;
};

void answer(const shell::Responder& reply, const Answer& r) {
  if (r) {
    reply.resolve(*r);
  } else if (r.error().value) {
    reply.reject_value(*r.error().value);
  } else {
    reply.reject(r.error().message);
  }
}

// Reads the arguments (a misfit is answered at once, before any body runs), then runs the body where the row says.
// A body is `Answer (const Context&, const Args&)`; one that awaits returns `rt::Task<Answer>` and takes both by
// value (its frame outlives the caller's).
template <Runs R, auto Reader, auto Body>
void run(const Context& ctx, const shell::Invocation& call, const shell::Responder& reply) {
  auto args = Reader(call.command, call.args);
  if (!args) {
    reply.reject(std::move(args.error()));
    return;
  }
  if constexpr (R == Runs::AtOnce) {
    answer(reply, Body(ctx, *args));
  } else {
    ctx.app.runtime->spawn([ctx, a = std::move(*args), reply]() mutable -> rt::Task<void> {
      if constexpr (R == Runs::Blocking) {
        auto op = ctx.app.runtime->run_blocking([&ctx, &a] { return Body(ctx, a); });
        answer(reply, co_await std::move(op));
      } else if constexpr (std::is_same_v<decltype(Body(ctx, a)), Answer>) {
        answer(reply, Body(ctx, a));
      } else {
        auto op = Body(ctx, a);
        answer(reply, co_await std::move(op));
      }
    });
  }
}

template <Runs R, auto Reader, auto Body>
constexpr Command row(std::string_view name) {
  return {name, R, &run<R, Reader, Body>};
}

constexpr auto kCommands = std::to_array<Command>({
    row<Runs::Blocking, both<text_arg<"email">, text_arg<"password">>, cmd_login>("cmd_login"),
    row<Runs::AsTask, bool_arg<"keepData">, cmd_logout>("cmd_logout"),
    row<Runs::Blocking, no_args, cmd_get_sign_out_summary>("cmd_get_sign_out_summary"),
    row<Runs::Blocking, no_args, cmd_get_current_user>("cmd_get_current_user"),
    row<Runs::Blocking, no_args, cmd_get_projects>("cmd_get_projects"),
    row<Runs::Blocking, no_args, cmd_refresh_projects>("cmd_refresh_projects"),
    row<Runs::Blocking, optional_text_arg<"orgId">, cmd_apply_project_settings>("cmd_apply_project_settings"),
    row<Runs::Blocking, no_args, cmd_refresh_settings>("cmd_refresh_settings"),
    row<Runs::Blocking, no_args, cmd_refresh_user>("cmd_refresh_user"),
    row<Runs::AtOnce, no_args, titlebar>("cmd_draws_own_titlebar"),
    row<Runs::AsTask, no_args, get_online_status>("cmd_get_online_status"),
    row<Runs::AsTask, no_args, cmd_get_data_collection_status>("cmd_get_data_collection_status"),
    row<Runs::Blocking, no_args, cmd_is_privacy_accepted>("cmd_is_privacy_accepted"),
    row<Runs::AsTask, no_args, cmd_accept_privacy>("cmd_accept_privacy"),
    row<Runs::AsTask, no_args, cmd_decline_privacy>("cmd_decline_privacy"),
    row<Runs::AsTask, project_id, start_worker_timer>("start_worker_timer"),
    row<Runs::AsTask, no_args, stop_worker_timer>("stop_worker_timer"),
    row<Runs::AsTask, no_args, break_worker_timer>("break_worker_timer"),
    row<Runs::AsTask, no_args, cmd_idle_window_ready>("cmd_idle_window_ready"),
    row<Runs::AsTask, no_args, cmd_keep_idle_time>("cmd_keep_idle_time"),
    row<Runs::AsTask, no_args, cmd_stop_after_idle>("cmd_stop_after_idle"),
    row<Runs::AsTask, optional_project_id, cmd_resume_after_idle>("cmd_resume_after_idle"),
    row<Runs::AsTask, tray_status, update_tray_status>("cmd_update_tray_status"),
    row<Runs::AsTask, no_args, open_window<app::open_about_window>>("cmd_open_about_window"),
    row<Runs::AsTask, no_args, open_window<app::open_preferences_window>>("cmd_open_preferences_window"),
    row<Runs::AsTask, no_args, open_window<app::open_check_updates_window>>("cmd_open_check_updates_window"),
    row<Runs::Blocking, no_args, cmd_get_today_secs>("cmd_get_today_secs"),
    row<Runs::Blocking, no_args, cmd_get_timer_state>("cmd_get_timer_state"),
    row<Runs::Blocking, no_args, cmd_get_unsynced_count>("cmd_get_unsynced_count"),
    row<Runs::Blocking, no_args, cmd_force_quit>("cmd_force_quit"),
    row<Runs::Blocking, no_args, cmd_open_accessibility_settings>("cmd_open_accessibility_settings"),
    row<Runs::Blocking, no_args, cmd_open_screen_recording_settings>("cmd_open_screen_recording_settings"),
    row<Runs::AsTask, no_args, cmd_stop_and_quit>("cmd_stop_and_quit"),
    row<Runs::AsTask, no_args, cmd_download_and_install>("cmd_download_and_install"),
    row<Runs::Blocking, no_args, cmd_autostart_enable>("cmd_autostart_enable"),
    row<Runs::Blocking, no_args, cmd_autostart_disable>("cmd_autostart_disable"),
    row<Runs::Blocking, no_args, cmd_autostart_is_enabled>("cmd_autostart_is_enabled"),
    row<Runs::Blocking, no_args, cmd_get_pending_update>("cmd_get_pending_update"),
    row<Runs::Blocking, text_arg<"key">, cmd_get_preference>("cmd_get_preference"),
    row<Runs::Blocking, both<text_arg<"key">, text_arg<"value">>, cmd_set_preference>("cmd_set_preference"),
    row<Runs::Blocking, both<text_arg<"projectId">, text_arg<"content">>, cmd_add_note>("cmd_add_note"),
    row<Runs::Blocking, text_arg<"since">, cmd_list_session_notes>("cmd_list_session_notes"),
    row<Runs::Blocking, no_args, cmd_get_require_notes>("cmd_get_require_notes"),
    row<Runs::Blocking, text_arg<"projectId">, open_notes_window>("cmd_open_notes_window"),
    row<Runs::Blocking, no_args, open_window<app::open_report_window>>("cmd_open_report_window"),
    row<Runs::Blocking, text_arg<"description">, cmd_submit_error_report>("cmd_submit_error_report"),
    row<Runs::AsTask, no_args, cmd_check_for_updates>("cmd_check_for_updates"),
    row<Runs::Blocking, no_args, cmd_get_client_prefs>("cmd_get_client_prefs"),
    row<Runs::Blocking, patch_arg, cmd_set_ui_prefs>("cmd_set_ui_prefs"),
    row<Runs::Blocking, bool_arg<"compact">, cmd_set_compact_mode>("cmd_set_compact_mode"),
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

bool dispatch(const Context& ctx, const shell::Invocation& call, const shell::Responder& reply) {
  const auto it =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == call.command; });
  if (it == kCommands.end()) return false;
  it->run(ctx, call, reply);
  return true;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  names.reserve(kCommands.size());
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

}  // namespace kelvaro::commands
