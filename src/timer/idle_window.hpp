#pragma once
// The idle window and what the timer stores of an idle span: opening the window on the timer's behalf, the
// "timer-idle-update" event, the `idle_periods` row of an answered span and the discard of screenshots taken while
// nobody was there. Everything here runs on the timer actor's task.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/windows.hpp"
#include "timer/models.hpp"
#include "timer/slot_db.hpp"

namespace kelvaro::timer {

// "/idle?idle_secs={}&reason={}".
std::string idle_window_path(std::uint64_t idle_secs, IdleWindowReason reason);

// Opens the idle window "idle" and disables the main window while it is shown. True when opening was deferred
// (a stale idle window was closed instead, or the window could not be built): nothing new is shown and the caller
// tries again later. False when the window was opened (and `counters.opened` raised).
bool open_idle_window(shell::Windows& windows, shell::EventSink& events, shell::Notifier& notifier,
                      const IdleWindowCounters& counters, std::uint64_t idle_secs, IdleWindowReason reason);

// "timer-idle-update" with the payload to every window.
[[nodiscard]] Result<void> emit_idle_update(shell::EventSink& events, const IdlePayload& payload);

// Stores an answered idle span as an `idle_periods` row. `slot_id` is the WORK slot open when the span began and
// `held_secs` the work it holds before the span; with no work held, the newest stored WORK slot of the profile
// with work that began no later than the span takes the row. A span of zero whole seconds, or one with no slot to
// attach to, writes nothing. True when a row was written.
bool persist_idle_period(SlotDb& db, std::optional<std::int64_t> slot_id, std::int64_t profile_id,
                         std::int64_t held_secs, UtcTime idle_started_at, UtcTime idle_ended_at);

enum class RemoveOutcome { Removed, AlreadyGone, Refused, Failed };
struct RemoveResult {
  RemoveOutcome outcome = RemoveOutcome::Failed;
  std::string error;  // for Refused and Failed
};
// Unlinks `file` only when it is a regular file (not a link) lying directly in one of `allowed_dirs`; the
// directory is compared by identity (device and inode), so a path that leads elsewhere through a link or ".."
// is refused, and a database path is never unlinked unchecked.
RemoveResult remove_screenshot_file(const std::filesystem::path& file,
                                    const std::vector<std::filesystem::path>& allowed_dirs);

// At an idle pause: the profile's screenshots still waiting for upload and taken at or after the idle start are
// marked discarded and their files removed (within `allowed_dirs` only). Problems are logged per row.
void discard_idle_screenshots(SlotDb& db, std::int64_t profile_id, UtcTime idle_started_at,
                              const std::vector<std::filesystem::path>& allowed_dirs);

}  // namespace kelvaro::timer
