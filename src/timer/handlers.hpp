#pragma once
// The start and stop steps of the timer actor: begin a recorded work session with its first stub, and end it with
// its chunk stored. Both run on the actor's task, work on its session record and end with a "timer-tick".
// The audit transitions around them are the caller's.
#include <cstdint>
#include <string>

#include "timer/actor.hpp"

namespace kelvaro::timer {

// Tells the main window no idle window is active and closes the idle window if there is one (counting it as
// closed by the program).
void close_idle_window_for_timer(shell::EventSink& events, shell::Windows& windows, const IdleWindowCounters& counters);

// A desktop notification titled with the product name; the outcome is ignored.
void try_notify(shell::Notifier& notifier, std::string_view text);

// Starts a session on `project_id`. Leaves the session stopped (with a stopped tick) when the stub cannot be stored.
void handle_start(const TimerDeps& deps, Session& s, std::string project_id, std::int64_t profile_id);

enum class StopOutcome {
  NothingRunning,   // nothing ran and nothing was pending: nothing written, nothing emitted
  StoppedFromIdle,  // a paused session whose recorded part the caller stored: stopped tick emitted
  Stopped,          // the chunk is stored and the session cleared
  Failed,           // the chunk could not be stored: the session keeps running for a retry
};
StopOutcome handle_stop(const TimerDeps& deps, Session& s, std::int64_t profile_id);

// Notes `now` and the machine's monotonic and boot-time clocks as the time of the latest tick.
void mark_tick(Session& s, const Clock& clock, UtcTime now);

// Forgets the session's project, activity baseline and chunk seconds, and drops the input counted so far.
void clear_session_data(const TimerDeps& deps, Session& s);

// Stores the session's chunk from `chunk_started_at` to `end` in windows of at most 600 s. On a failure after some
// pieces were stored the session's chunk moves past them (no stub, carried over), so a retry never stores a piece
// twice. Needs `chunk_started_at` and `project_id`.
bool close_session_span(const TimerDeps& deps, Session& s, std::int64_t profile_id, UtcTime end);

// The "timer-tick" payload of a stopped timer.
TimerPayload stopped_payload(std::int64_t today_secs);
void emit_timer_tick(shell::EventSink& events, const TimerPayload& payload);

}  // namespace kelvaro::timer
