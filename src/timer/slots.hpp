#pragma once
// Writers of `time_slots` rows (WORK and BREAK) and the tracked-time totals. Each operation logs its own outcome
// and reports it only as an id, a flag or an outcome; none raises an error. Runs on the timer actor's task, one
// operation at a time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/activity_state.hpp"
#include "network/snapshot.hpp"
#include "platform/base/clock.hpp"
#include "timer/slot_db.hpp"
#include "timer/time_rules.hpp"

namespace kelvaro::timer {

using network::NetworkSnapshot;

// What the writers need: the database door, the clock (the future check), the shared activity counters and the
// network snapshot source.
struct SlotContext {
  SlotDb& db;
  const Clock& clock;
  models::ActivityState activity;
  std::function<NetworkSnapshot()> snapshot;
};

// The activity columns of a `time_slots` row of D seconds from the counted active, keyboard and mouse seconds A, K,
// M: activity_percent = min(100, A*100/D), keyboard_percent and mouse_percent likewise but never above
// activity_percent, tracked_secs = min(D, A); all 0 when D <= 0. Integer division, truncating.
struct SlotFigures {
  std::int64_t activity_percent = 0;
  std::int64_t keyboard_percent = 0;
  std::int64_t mouse_percent = 0;
  std::int64_t tracked_secs = 0;
  bool operator==(const SlotFigures&) const = default;
};
SlotFigures slot_figures(std::int64_t duration_secs, std::uint32_t active, std::uint32_t keyboard, std::uint32_t mouse);

// Inserts a WORK row (an open stub when start equals end, else a final row) with the busy retry.
std::optional<std::int64_t> save_chunk(const SlotContext& ctx, const std::string& project_id,
                                       const NetworkSnapshot& snapshot, std::int64_t profile_id, UtcTime started_at,
                                       UtcTime ended_at);
// The same on an open transaction, without the future check and the retry (the caller commits).
std::optional<std::int64_t> save_chunk_in_transaction(SlotTx& tx, const SlotContext& ctx, const std::string& project_id,
                                                      const NetworkSnapshot& snapshot, std::int64_t profile_id,
                                                      UtcTime started_at, UtcTime ended_at);

enum class UpdateOutcome { Updated, Missing, Failed };
// The periodic progress save of an open stub. `Missing`: the statement ran but the row no longer exists (its
// time is not stored anywhere; the caller stores it again).
UpdateOutcome update_slot(const SlotContext& ctx, std::int64_t slot_id, UtcTime started_at, UtcTime ended_at);

// Inserts an open WORK stub that already covers start..end: replaces a stub that vanished under a
// running chunk.
std::optional<std::int64_t> restore_open_stub(const SlotContext& ctx, const std::string& project_id,
                                              std::int64_t profile_id, UtcTime started_at, UtcTime ended_at);

// Stores the chunk as final (pending upload) in one transaction, deletes a zero-duration stub, or inserts the row
// directly when no stub is known or the stub's row is gone. True when the span is stored (or nothing to store).
bool finalize_slot(const SlotContext& ctx, std::optional<std::int64_t> slot_id, const std::string& project_id,
                   std::int64_t profile_id, UtcTime started_at, UtcTime ended_at);
bool finalize_break_slot(const SlotContext& ctx, std::optional<std::int64_t> slot_id, const std::string& project_id,
                         std::int64_t profile_id, UtcTime started_at, UtcTime ended_at);
bool finalize_slot_impl(const SlotContext& ctx, std::optional<std::int64_t> slot_id, const std::string& project_id,
                        std::int64_t profile_id, UtcTime started_at, UtcTime ended_at, bool is_break);

void mark_carried_over(const SlotContext& ctx, std::int64_t slot_id);

// Stores start..end as rows of at most 600 s: the first piece finalizes the stub, later ones are inserted final and
// marked "CARRIED_OVER". With `first_carried` the first piece is such a later piece too (the continuation of a span
// whose start is already stored; `slot_id` is then ignored). False at the first failure; the pieces stored before
// stay stored and `stored_until` (when given) tells where the unstored rest begins, so a retry stores only the rest.
bool close_chunk_in_windows(const SlotContext& ctx, std::optional<std::int64_t> slot_id, const std::string& project_id,
                            std::int64_t profile_id, UtcTime start, UtcTime end, bool first_carried = false,
                            UtcTime* stored_until = nullptr);

// The open BREAK row of a running break.
std::optional<std::int64_t> save_break_stub(const SlotContext& ctx, const std::string& project_id,
                                            std::int64_t profile_id, UtcTime start);

// Tracked seconds of the profile on today's local date (upload states 0, 1, 2, 4; WORK only). 0 on failure.
std::int64_t get_today_secs(SlotDb& db, const Clock& clock, std::int64_t profile_id);
// Policy sum over local dates from..to inclusive (upload states 0, 1, 2; WORK only), leaving out the row
// `exclude_slot_id` (the running session's own stub, whose time the caller adds live). 0 on failure.
std::int64_t tracked_secs_for_cap(SlotDb& db, const std::string& from, const std::string& to, std::int64_t profile_id,
                                  std::optional<std::int64_t> exclude_slot_id = std::nullopt);
struct CapTotals {
  std::int64_t today_secs = 0;
  std::int64_t week_secs = 0;
  bool operator==(const CapTotals&) const = default;
};
// (today, week so far) of `date` for the policy; a `week_starts_on` of 7 or more counts as Monday (1).
CapTotals cap_totals(std::int64_t profile_id, SlotDb& db, const LocalDate& date, std::uint8_t week_starts_on,
                     std::optional<std::int64_t> exclude_slot_id = std::nullopt);

}  // namespace kelvaro::timer
