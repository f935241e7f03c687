#pragma once
// The activity counter: once a second, while a work session is counted, turns the input flags into counted
// seconds and sends the slot's running totals to the main window as "activity-tick".
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "models/shared_cells.hpp"
#include "platform/base/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "tracker/models.hpp"

namespace kelvaro::tracker {

// One second of the counter: nothing while not tracking; a discarded second when skip_next_tick was set;
// otherwise counts and returns the payload to emit.
std::optional<ActivityTickPayload> count_second(const models::ActivityState& state, const TrackingFlag& tracking);

// Percentages in unsigned 32-bit arithmetic, truncating, each x100 saturating; keyboard and mouse capped at percent.
ActivityTickPayload make_payload(std::uint32_t active, std::uint32_t total, std::uint32_t keyboard,
                                 std::uint32_t mouse);

// While a session is counted and the timer's ticks pace the counter, it counts by itself once no tick came for this
// long by the program's clock.
inline constexpr auto kTimerStall = std::chrono::seconds(2);

// What set-up hands the counter.
struct ActivityInputs {
  EventSinkPtr events;
  models::ActivityState state;
  TrackingFlag tracking;
  // The timer's tick signal (see activity_actor); null: the counter keeps a second of its own.
  std::shared_ptr<rt::WaitSignal> pace{};
  std::shared_ptr<const Clock> clock = SystemClock::shared();  // how long the timer's ticks stalled
};

// The task: once a second it runs count_second and emits "activity-tick" to the window "main". Never ends.
// Without `pace`, a 1 s interval of its own (missed ticks skipped, the first at once). With it, the second is the
// timer's, which fires it after each tick while a session is counted: the counter counts right after, so the window
// gets both ticks of a second in one turn of the UI thread (each separate delivery wakes both of WebKit's
// processes). While counting, it counts anyway when no timer tick comes for kTimerStall; while not, it waits for the
// next.
boost::asio::awaitable<void> activity_actor(ActivityInputs in);

}  // namespace kelvaro::tracker
