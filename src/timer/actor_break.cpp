// Breaks in the timer actor: the Break command, the break tick and ending a break. The BREAK rows are written by
// save_break_stub and finalize_break_slot (timer/slots.hpp). Breaks are not entered yet.
#include "timer/actor.hpp"

#include "platform/base/log.hpp"

namespace kelvaro::timer {

void TimerActor::start_break(UtcTime) {
  log::warn("kelvaro_lib::timer::actor", "[timer] Break is not available in this build — the session goes on");
}

void TimerActor::break_tick(UtcTime now) {
  s_.last_tick_at = now;
}

bool TimerActor::end_break_for_stop(UtcTime) {
  return true;
}

}  // namespace kelvaro::timer
