// Idle and sleep handling of the timer actor: pausing at the idle threshold or a sleep gap, presenting the idle
// window and carrying out its answers. Nothing here enters Idle pending yet.
#include "timer/actor.hpp"

namespace kelvaro::timer {

bool TimerActor::sleep_gap(UtcTime, std::int64_t, const TickSettings&) {
  return false;
}

void TimerActor::idle_presentation(UtcTime, const TickSettings&) {}

bool TimerActor::idle_check(UtcTime, const TickSettings&) {
  return false;
}

void TimerActor::on_keep_idle_time(UtcTime) {}

void TimerActor::resume_after_idle(std::string, UtcTime) {}

void TimerActor::confirm_idle_window() {
  s_.idle_ui_confirmed = true;
}

bool TimerActor::stop_from_idle(UtcTime) {
  return true;
}

}  // namespace kelvaro::timer
