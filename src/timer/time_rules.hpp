#pragma once
// How the timer stores instants and finds local day boundaries. Local time is the process's time zone (libc,
// honouring TZ). Plain computations; any thread may call.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/base/clock.hpp"
#include "platform/base/time.hpp"

namespace kelvaro::timer {

// The timer's word "chunk" (in its names and its log lines): the part of a running session that is not stored as a
// final slot yet, from `chunk_started_at` on. While the session runs, its open slot (the stub row in `time_slots`)
// records the chunk; when the chunk reaches kChunkWindowSecs, and at a Stop, an idle pause, a new day or a clock
// change, it is closed into final slots of at most kChunkWindowSecs each, and the next chunk starts. A slot is a
// stored row; a chunk is what the timer counts until it becomes one or more slots.
inline constexpr std::int64_t kChunkWindowSecs = 600;

using timefmt::day_key;
using timefmt::DayKey;

// Each instant cut (not rounded) to its whole second.
std::pair<UtcTime, UtcTime> storage_timestamps(UtcTime start, UtcTime end);
UtcTime storage_instant(UtcTime t);
// Whole seconds between the cut instants; 0 when the end is before the start.
std::int64_t storage_duration_secs(UtcTime start, UtcTime end);
// Whole seconds from `from` to `to` (truncated towards zero), may be negative.
std::int64_t whole_secs_between(UtcTime from, UtcTime to);
// RFC 3339 storage text of an instant ("2026-01-01T08:00:00Z").
std::string storage_text(UtcTime t);

// A local calendar date.
struct LocalDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  bool operator==(const LocalDate&) const = default;
};
LocalDate local_date_of(UtcTime t);
std::string to_text(const LocalDate& d);  // "%Y-%m-%d"
LocalDate minus_days(const LocalDate& d, std::int64_t days);
std::uint8_t weekday_sunday0(const LocalDate& d);  // Sunday = 0 ... Saturday = 6

// Local weekday of an instant, Monday = 0 ... Sunday = 6.
std::uint8_t local_weekday_monday0(UtcTime t);

// The UTC instant at which the local day of `t` began: local 00:00 (the earlier one when it happens twice); on a day
// without a local midnight, 01:00 local with a Warn line; when neither resolves, `t` itself with an Error line.
UtcTime midnight_utc_of(UtcTime t);

// The first whole second after `t` whose local date differs from that of `t`: the next local midnight, or the moment
// a change of the zone's offset moves the date (a day without a midnight, a clock set back across one).
UtcTime next_local_date_change(UtcTime t);

}  // namespace kelvaro::timer
