#pragma once
// Instants as text. Two storage forms: whole seconds with "Z" ("2026-01-01T08:00:00Z"; the fraction is cut, not
// rounded) and the full form with fractional seconds and "+00:00" ("2026-01-01T08:00:00.123456+00:00").
// The reader accepts both, any offset, and a fraction of any length.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::timefmt {

std::string rfc3339_z(UtcTime t);     // whole seconds, "Z"
std::string rfc3339_full(UtcTime t);  // microseconds, "+00:00"
// "+00:00" with the fraction in 3, 6 or 9 digits, the fewest that keep every non-zero digit; none when it is zero.
std::string rfc3339_shortest(UtcTime t);
[[nodiscard]] Result<UtcTime> parse_rfc3339(std::string_view text);

// UNIX seconds (floor) of an instant and back.
std::int64_t unix_seconds(UtcTime t);
UtcTime from_unix_seconds(std::int64_t s);

// Date and time of day (UTC, whole seconds cut) with the given separators, for example
// format_date_time(t, '-', '_', '-') = "2026-01-01_08-00-00".
std::string format_date_time(UtcTime t, char date_sep, char between, char time_sep);

// Local time through libc (honours TZ); thread-safe.
std::tm to_local_tm(UtcTime t);
// "%Y-%m-%d" of the instant in local time.
std::string local_date(UtcTime t);

// Local calendar day: (year, ordinal day 1..366).
struct DayKey {
  std::int32_t year = 0;
  std::uint32_t ordinal = 0;
  bool operator==(const DayKey&) const = default;
};
// The local day of an instant, for noticing that the day changed.
DayKey day_key(UtcTime t);

}  // namespace kelvaro::timefmt
