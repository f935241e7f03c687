#pragma once
// A timer state with fresh cells and signals, wired to the given command queue: what a test gives the registry when
// the commands under test talk to the timer through its queue.
#include <memory>

#include "platform/runtime/runtime.hpp"
#include "timer/state.hpp"

namespace kelvaro::test {

inline timer::TimerState fresh_timer_state(timer::TimerCommandSender sender) {
  return timer::TimerState{std::move(sender),           TrackingFlag{},
                           CurrentProjectCell{},        std::make_shared<rt::WaitSignal>(),
                           ExplicitStopFlag{},          std::make_shared<rt::Notify>(),
                           timer::IdleWindowCounters{}, OnBreakFlag{}};
}

}  // namespace kelvaro::test
