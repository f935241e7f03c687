#pragma once
// The reminder scheduler: once a minute it looks whether the user should be reminded to track (inside the
// reminder window of the client preferences, on a reminder day, with no session and no break running, and long
// enough after the last stored slot) and then sends "reminder-due" to every window, at most once per 30 minutes.
// The decision is a pure function; the task around it is a thin loop on the runtime.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "models/shared_cells.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/events.hpp"
#include "timer/slot_db.hpp"

namespace kelvaro::timer {

inline constexpr auto kReminderSpacing = std::chrono::seconds(1800);

// The reminder part of the client preferences (the settings manifest's `reminders`).
struct ReminderPrefs {
  bool enabled = false;
  std::uint16_t from_minutes = 540;  // minutes after local midnight; the window is from <= minute < to
  std::uint16_t to_minutes = 1020;
  std::array<bool, 7> days{false, true, true, true, true, true, false};  // Sunday = 0
  std::uint32_t idle_threshold_minutes = 30;
};

// What one check sees.
struct ReminderInputs {
  UtcTime now;
  ReminderPrefs prefs;
  bool tracking = false;
  bool on_break = false;
  // Whole minutes since the end of the profile's latest stored slot; none when unknown (no slot, unreadable).
  std::optional<std::int64_t> last_slot_minutes_ago;
  std::optional<UtcTime> last_fired;
};

// True when "reminder-due" is to be sent now. The weekday and minute are those of `now` in local time.
bool reminder_due(const ReminderInputs& in);

struct ReminderDeps {
  // The client preferences' reminder part; an error fails the check with its text.
  std::function<Result<ReminderPrefs>()> read_prefs;
  // The database (a door over the shared pool); null when no pool is registered.
  std::shared_ptr<SlotDb> db;
  // The signed-in user's local id; none when nobody is signed in, an error for a failing lookup.
  std::function<Result<std::optional<std::int64_t>>()> current_profile_id;
  TrackingFlag tracking;
  OnBreakFlag on_break;
  shell::EventSink* events = nullptr;
  std::shared_ptr<const Clock> clock;
  rt::Duration period = std::chrono::seconds(60);
};

// One look: reads the preferences, the user, the flags and the last slot, decides, and emits. `last_fired` is the
// task's memory of the last reminder (updated when one is sent). An error is the check's failure text.
[[nodiscard]] Result<void> run_reminder_check(const ReminderDeps& deps, std::optional<UtcTime>& last_fired);

// The task: the interval's first tick is consumed at once, so the first look comes one period after the start;
// then one look per period, forever. A failed look is a Debug line only.
rt::Task<void> reminder_loop(ReminderDeps deps);

// Spawns the task on `runtime` and returns at once. Called once by set-up, as its last step.
void spawn_reminder_scheduler(rt::Runtime& runtime, ReminderDeps deps);

}  // namespace kelvaro::timer
