#pragma once
// The bounded stop of the running session that the pages' Quit, the tray's Quit and the update's restart share.
#include <chrono>

#include "app/app_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "timer/state.hpp"

namespace kelvaro::app {

// How long a stop before an exit waits: for room in the timer's queue, and then for the timer's confirmation.
inline constexpr std::chrono::milliseconds kStopBeforeExitWait{3000};

// When a session or a break runs: sends Stop (given up after `limit` when the queue stays full) and waits at most
// `limit` for the confirmation of that Stop (one an earlier Stop left does not count). Otherwise nothing. Returns
// whether a Stop was queued.
rt::Task<bool> stop_running_session(timer::TimerState timer, std::chrono::milliseconds limit = kStopBeforeExitWait);

}  // namespace kelvaro::app
