#include "timer/state.hpp"

namespace kelvaro::timer {

rt::Task<bool> TimerCommandSender::send(TimerCommand cmd) const {
  const auto core_ptr = count_->core;  // the frame keeps the queue alive
  auto& core = *core_ptr;
  auto op = core.channel.send(std::move(cmd));
  const bool sent = co_await std::move(op);
  if (sent) core.doorbell.notify_one();
  co_return sent;
}

rt::Task<TimerCommandSender::Outcome> TimerCommandSender::send_for(TimerCommand cmd, rt::Duration limit) const {
  const auto core_ptr = count_->core;  // the frame keeps the queue alive
  auto& core = *core_ptr;
  auto op = core.channel.send_for(std::move(cmd), limit);
  const bool sent = co_await std::move(op);
  if (sent) {
    core.doorbell.notify_one();
    co_return Outcome::Queued;
  }
  co_return core.channel.is_closed() ? Outcome::Closed : Outcome::TimedOut;
}

bool TimerCommandSender::try_send(TimerCommand cmd) const {
  const auto core_ptr = count_->core;  // the frame keeps the queue alive
  auto& core = *core_ptr;
  const bool sent = core.channel.try_send(std::move(cmd));
  if (sent) core.doorbell.notify_one();
  return sent;
}

TimerCommandQueue make_timer_command_queue() {
  auto core = std::make_shared<detail::QueueCore>();
  return TimerCommandQueue{TimerCommandSender(std::make_shared<detail::SenderCount>(core)), TimerCommandReceiver(core)};
}

}  // namespace kelvaro::timer
