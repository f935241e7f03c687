#pragma once
// Turns a profile's finished, not yet uploaded slots into one time-entries batch. On the way it repairs timestamps
// that cannot be sent as stored, settles slots that must never be sent, clips the slots' application usage to
// their window, cuts overlong titles and URLs, gives a slot its client id once, and stops before the request body
// would pass about one megabyte. Synchronous; runs on the sync loop's task.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/sync.hpp"
#include "db/db.hpp"
#include "db/pool.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "sync/settle.hpp"

namespace kelvaro::sync {

inline constexpr std::int64_t kBatchSize = 50;
inline constexpr std::int64_t kAttemptCeiling = db::kSyncAttemptCeiling;
inline constexpr std::size_t kPayloadLimit = 1'000'000;
inline constexpr std::size_t kAppUsagePerEntry = 100;
inline constexpr std::size_t kWindowTitleUnits = 1000;
inline constexpr std::size_t kUrlUnits = 2000;
// Stamps up to this far ahead of the clock are taken as sent; later ones are clock skew.
inline constexpr std::chrono::seconds kFutureTolerance{300};

// One batch: the entries to post and, in the same order, what the cycle needs to know of each.
struct SyncBatch {
  std::vector<api::sync::SyncTimeEntry> entries;
  std::vector<SyncSlotMeta> metas;

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
};

// A finished, not yet uploaded slot as the batch reads it.
struct PendingSlot {
  std::int64_t id = 0;
  std::string project_id;
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_secs = 0;
  std::int64_t activity_percent = 0;
  std::int64_t keyboard_percent = 0;
  std::int64_t mouse_percent = 0;
  std::optional<std::string> client_id;
  std::int64_t is_break = 0;
  std::string time_type;
  std::int64_t tracked_secs = 0;
  std::optional<std::string> network_public_ip;
  std::optional<std::string> network_gateway_mac;
  std::optional<std::string> network_unavailability_reason;
  std::optional<std::string> closed_reason;
  std::optional<std::string> started_at_local_date;
  std::int64_t sync_attempts = 0;
};

// How a slot's stored stamp read.
enum class Stamp {
  Read,
  Unreadable,  // taken as now, and the slot's stamps and duration repaired before it is sent
  Ahead,       // past the clock's tolerance: the slot waits until the clock passes it
};

// What becomes of a pending slot before anything of it is read or written.
struct SlotScreen {
  enum class Action {
    Send,    // goes into the batch with these stamps and this duration
    Settle,  // never sent: settled locally with `reason`
    Wait,    // left for a later cycle
  };
  Action action = Action::Send;
  std::string_view reason;  // the closing reason of a settled slot
  UtcTime start{};
  UtcTime end{};
  std::int64_t duration = 0;  // whole seconds
  bool repaired = false;      // a stamp did not read: the stamps and the duration are to be written back
  bool is_break = false;
  Stamp started = Stamp::Read;
  Stamp ended = Stamp::Read;
};

// Screens one slot, in this order: a WORK slot with no activity that outlasted `idle_timeout_secs` (unless carried
// over) is settled; a stamp ahead of `now` by more than the tolerance makes it wait; a zero duration (after a
// repair) is settled; a WORK slot overlapping one of `work_intervals` (the WORK slots already in the batch) is
// settled as a duplicate; anything else is sent. Pure.
SlotScreen screen_slot(const PendingSlot& slot, std::int64_t idle_timeout_secs, UtcTime now,
                       std::span<const std::pair<UtcTime, UtcTime>> work_intervals);

// At most 50 slots in id order, the `deferred` ones left out (they take no place). Fails only when the pending-slot
// query fails; every other failure is logged and handled per slot or row. `clock` gives "now" (the system clock
// when null): slots stamped more than 300 s after it wait for a later cycle. Entry times are written in the
// process's local zone.
[[nodiscard]] Result<SyncBatch> build_entries(std::int64_t profile_id, std::int64_t idle_timeout_secs,
                                              const db::Pool& pool, const Clock* clock = nullptr,
                                              const std::set<std::int64_t>& deferred = {});

// end − start in whole seconds (fractions dropped from both), never below 0.
std::int64_t seconds_precision_duration(UtcTime start, UtcTime end);

// Writes the usage row's start and duration, also when they did not change.
[[nodiscard]] Result<void> persist_normalized_app_usage(const db::Pool& pool, std::int64_t app_usage_id,
                                                        std::string_view started_at, std::int64_t duration_secs);

// The longest prefix of whole characters within `max_units` UTF-16 code units (a character above U+FFFF counts
// two), and whether anything was cut.
std::pair<std::string, bool> truncate_utf16_units(std::string_view text, std::size_t max_units);

// An instant as local wall-clock time with its offset ("2026-01-05T10:00:00+01:00", "Z" for offset zero).
std::string local_rfc3339(UtcTime t);
// An instant in UTC with whole seconds and "+00:00", the form slot metas and result matching use.
std::string utc_rfc3339_offset(UtcTime t);

}  // namespace kelvaro::sync
