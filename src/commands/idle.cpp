#include "commands/idle.hpp"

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

constexpr std::string_view kLog = "kelvaro_lib::app::commands";

rt::Task<IdleCommandResult> send_unbounded(TimerCommandSender sender, TimerCommand cmd) {
  auto op = sender.send(std::move(cmd));
  const bool queued = co_await std::move(op);
  if (!queued) co_return tl::unexpected(std::string(kChannelClosedText));
  co_return IdleCommandResult{};
}

void close_prompt(const IdleCommandContext& ctx) {
  if (ctx.close_idle_and_enable_main) ctx.close_idle_and_enable_main();
}

}  // namespace

rt::Task<IdleCommandResult> cmd_idle_window_ready(IdleCommandContext ctx) {
  auto op = send_unbounded(ctx.state.command_tx, IdleWindowReady{});
  co_return co_await std::move(op);
}

rt::Task<IdleCommandResult> cmd_keep_idle_time(IdleCommandContext ctx) {
  close_prompt(ctx);
  auto op = send_unbounded(ctx.state.command_tx, KeepIdleTime{});
  co_return co_await std::move(op);
}

rt::Task<IdleCommandResult> cmd_stop_after_idle(IdleCommandContext ctx) {
  close_prompt(ctx);
  auto op = send_unbounded(ctx.state.command_tx, Stop{});
  co_return co_await std::move(op);
}

rt::Task<IdleCommandResult> cmd_resume_after_idle(IdleCommandContext ctx, std::optional<std::string> project_id) {
  if (!project_id) project_id = ctx.state.current_project.get();
  // Without a project there is nothing to resume on; the prompt is closed all the same, so the idle span is answered
  // with a Stop instead of staying pending with no window left to answer it.
  TimerCommand cmd = Stop{};
  if (project_id) {
    cmd = ResumeAfterIdle{std::move(*project_id)};
  } else {
    log::warn(kLog, "[cmd_resume_after_idle] no last_project_id — cannot resume timer");
  }
  close_prompt(ctx);
  auto op = send_unbounded(ctx.state.command_tx, std::move(cmd));
  co_return co_await std::move(op);
}

}  // namespace kelvaro::commands
