#include "app/quit.hpp"

namespace kelvaro::app {

rt::Task<bool> stop_running_session(timer::TimerState timer, std::chrono::milliseconds limit) {
  if (!timer.tracking.load() && !timer.on_break.load()) co_return false;
  // Registered before the send: only a confirmation that comes after it ends the wait.
  auto waiter = timer.stop_done->register_waiter();
  // The send is bounded too, so a stuck timer with a full queue cannot hold the exit.
  auto send = timer.command_tx.send_for(timer::Stop{}, limit);
  const auto sent = co_await std::move(send);
  if (sent != timer::TimerCommandSender::Outcome::Queued) co_return false;
  auto confirmed = waiter.wait_for(limit);
  (void)co_await std::move(confirmed);
  co_return true;
}

}  // namespace kelvaro::app
