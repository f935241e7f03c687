#include "commands/idle.hpp"

#include <gtest/gtest.h>

#include "command_context.hpp"
#include "commands/timer.hpp"
#include "fake_app.hpp"
#include "timer_harness.hpp"

namespace kelvaro::test {
namespace {

using commands::Answer;
using commands::Context;

enum class Cmd { Ready, Keep, Stop, Resume };

struct AnswerCase {
  const char* name;
  Cmd cmd;
  std::optional<std::string> page_project;  // the page's projectId (resume only)
  std::optional<std::string> cell;          // CurrentProjectCell
  const char* sent;                         // name of the queued command
  std::optional<std::string> sent_project;
  bool closes_prompt;
  bool warns_no_project = false;
};

class IdleAnswerCommands : public ::testing::TestWithParam<AnswerCase> {};

rt::Task<Answer> call(Cmd cmd, Context ctx, std::optional<std::string> project) {
  switch (cmd) {
    case Cmd::Ready:
      return commands::cmd_idle_window_ready(std::move(ctx), {});
    case Cmd::Keep:
      return commands::cmd_keep_idle_time(std::move(ctx), {});
    case Cmd::Stop:
      return commands::cmd_stop_after_idle(std::move(ctx), {});
    case Cmd::Resume:
      break;
  }
  return commands::cmd_resume_after_idle(std::move(ctx), std::move(project));
}

TEST_P(IdleAnswerCommands, ClosePromptThenQueue) {
  const auto& c = GetParam();
  log::Capture logs;
  TempDir tmp;
  FakeApp fake{tmp.path()};
  auto queue = timer::make_timer_command_queue();
  timer::TimerState state{queue.sender};
  state.current_project.set(c.cell);
  fake.app.registry->timer.set(state);
  const Context ctx = context_of(fake.app);
  int closes = 0;
  fake.windows.on_event = [&](shell::WindowEvent& e) {
    if (e.label() != "idle" || e.kind() != shell::WindowEventKind::CloseRequested) return;
    ++closes;
    // The prompt is closed before anything is queued.
    EXPECT_FALSE(queue.receiver.core().channel.try_receive().has_value());
  };
  auto open_prompt = [&] {
    shell::WindowOptions prompt;
    prompt.label = "idle";
    if (!fake.windows.exists("idle")) {
      ASSERT_TRUE(fake.windows.create(prompt));
    }
  };

  open_prompt();
  EXPECT_TRUE(fake.runtime.block_on(call(c.cmd, ctx, c.page_project)));
  EXPECT_EQ(closes, c.closes_prompt ? 1 : 0);
  auto queued = queue.receiver.core().channel.try_receive();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(timer::command_name(*queued), c.sent);
  if (const auto* r = std::get_if<timer::ResumeAfterIdle>(&*queued)) {
    EXPECT_EQ(r->project_id, c.sent_project);
  }
  EXPECT_FALSE(queue.receiver.core().channel.try_receive().has_value());
  bool warned = false;
  for (const auto& r : logs.records()) {
    warned |=
        r.level == log::Level::Warn && r.message == "[cmd_resume_after_idle] no last_project_id — cannot resume timer";
  }
  EXPECT_EQ(warned, c.warns_no_project);

  // With the timer's end gone every command says so, after its window steps.
  queue.receiver.core().channel.close();
  open_prompt();
  const Answer closed = fake.runtime.block_on(call(c.cmd, ctx, c.page_project));
  EXPECT_EQ(closed, tl::unexpected(commands::CommandError(std::string(commands::kChannelClosedText))));
  EXPECT_EQ(closes, c.closes_prompt ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, IdleAnswerCommands,
    ::testing::Values(AnswerCase{"Ready", Cmd::Ready, std::nullopt, "p", "IdleWindowReady", std::nullopt, false},
                      AnswerCase{"Keep", Cmd::Keep, std::nullopt, std::nullopt, "KeepIdleTime", std::nullopt, true},
                      AnswerCase{"Stop", Cmd::Stop, std::nullopt, "p", "Stop", std::nullopt, true},
                      AnswerCase{"ResumeOnThePagesProject", Cmd::Resume, "a", "b", "ResumeAfterIdle", "a", true},
                      AnswerCase{"ResumeOnTheLastProject", Cmd::Resume, std::nullopt, "b", "ResumeAfterIdle", "b",
                                 true},
                      // Nothing to resume on: the idle span is answered with a Stop rather than left pending.
                      AnswerCase{"ResumeWithoutAProjectStops", Cmd::Resume, std::nullopt, std::nullopt, "Stop",
                                 std::nullopt, true, true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvaro::test
