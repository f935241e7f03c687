#include "commands/idle.hpp"

#include "app/window_ops.hpp"
#include "commands/timer.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::commands {

using timer::IdleWindowReady;
using timer::KeepIdleTime;
using timer::ResumeAfterIdle;
using timer::Stop;
using timer::TimerCommand;
using timer::TimerCommandSender;

namespace {

constexpr std::string_view kIdleLog = "kelvaro_lib::app::commands";

rt::Task<Answer> send_unbounded(TimerCommandSender sender, TimerCommand cmd) {
  auto op = sender.send(std::move(cmd));
  const bool queued = co_await std::move(op);
  if (!queued) co_return tl::unexpected(CommandError(std::string(kChannelClosedText)));
  co_return json::OrderedJson(nullptr);
}

// Answers the prompt (when `closes_prompt`), then queues what `command` makes of the timer's state.
template <class Make>
rt::Task<Answer> answer_idle(Context ctx, bool closes_prompt, Make command) {
  auto state = ctx.app.registry->timer.get();
  if (!state) co_return tl::unexpected(CommandError(std::string(kNotReadyText)));
  TimerCommand cmd = command(*state);
  if (closes_prompt) app::close_idle_and_enable_main(ctx.app);
  auto op = send_unbounded(state->command_tx, std::move(cmd));
  co_return co_await std::move(op);
}

}  // namespace

rt::Task<Answer> cmd_idle_window_ready(Context ctx, NoArgs) {
  return answer_idle(std::move(ctx), false, [](const timer::TimerState&) -> TimerCommand { return IdleWindowReady{}; });
}

rt::Task<Answer> cmd_keep_idle_time(Context ctx, NoArgs) {
  return answer_idle(std::move(ctx), true, [](const timer::TimerState&) -> TimerCommand { return KeepIdleTime{}; });
}

rt::Task<Answer> cmd_stop_after_idle(Context ctx, NoArgs) {
  return answer_idle(std::move(ctx), true, [](const timer::TimerState&) -> TimerCommand { return Stop{}; });
}

rt::Task<Answer> cmd_resume_after_idle(Context ctx, std::optional<std::string> project_id) {
  return answer_idle(std::move(ctx), true,
                     [project_id = std::move(project_id)](const timer::TimerState& state) mutable {
                       if (!project_id) project_id = state.current_project.get();
                       // Without a project there is nothing to resume on; the prompt is closed all the same, so the
                       // idle span is answered with a Stop instead of staying pending with no window left to answer it.
                       if (project_id) return TimerCommand{ResumeAfterIdle{std::move(*project_id)}};
                       log::warn(kIdleLog, "[cmd_resume_after_idle] no last_project_id — cannot resume timer");
                       return TimerCommand{Stop{}};
                     });
}

}  // namespace kelvaro::commands
