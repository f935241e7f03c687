#include "timer/state.hpp"

namespace kelvaro::timer {

rt::Task<bool> TimerCommandSender::send(TimerCommand cmd) const {
  auto& core = *count_->core;
  const bool sent = co_await core.channel.send(std::move(cmd));
  if (sent) core.doorbell.notify_one();
  co_return sent;
}

rt::Task<TimerCommandSender::Outcome> TimerCommandSender::send_for(TimerCommand cmd, rt::Duration limit) const {
  auto& core = *count_->core;
  const bool sent = co_await core.channel.send_for(std::move(cmd), limit);
  if (sent) {
    core.doorbell.notify_one();
    co_return Outcome::Queued;
  }
  co_return core.channel.is_closed() ? Outcome::Closed : Outcome::TimedOut;
}

bool TimerCommandSender::try_send(TimerCommand cmd) const {
  auto& core = *count_->core;
  const bool sent = core.channel.try_send(std::move(cmd));
  if (sent) core.doorbell.notify_one();
  return sent;
}

TimerCommandQueue make_timer_command_queue(rt::Executor ex) {
  auto core = std::make_shared<detail::QueueCore>(ex);
  return TimerCommandQueue{TimerCommandSender(std::make_shared<detail::SenderCount>(core)),
                           TimerCommandReceiver(core)};
}

}  // namespace kelvaro::timer
