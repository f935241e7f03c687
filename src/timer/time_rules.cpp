#include "timer/time_rules.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/base/time.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kTimeRulesLog = "kelvaro_lib::timer::actor";

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::tm local_tm(std::int64_t unix_secs) {
  std::tm tm{};
  const time_t tt = static_cast<time_t>(unix_secs);
  localtime_r(&tt, &tm);
  return tm;
}

// All UTC instants (ascending) whose local wall time is `naive` (seconds of the local date-time read as if UTC).
std::vector<std::int64_t> resolve_local(std::int64_t naive) {
  std::vector<long> offsets;
  for (std::int64_t probe : std::array<std::int64_t, 5>{-86400, -43200, 0, 43200, 86400}) {
    const long off = local_tm(naive + probe).tm_gmtoff;
    bool seen = false;
    for (long o : offsets) seen = seen || o == off;
    if (!seen) offsets.push_back(off);
  }
  std::vector<std::int64_t> found;
  for (long off : offsets) {
    const std::int64_t candidate = naive - off;
    const std::tm tm = local_tm(candidate);
    const std::int64_t wall =
        days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    if (wall == naive) {
      bool dup = false;
      for (std::int64_t f : found) dup = dup || f == candidate;
      if (!dup) found.push_back(candidate);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

LocalDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return LocalDate{static_cast<std::int32_t>(y + (m <= 2)), m, d};
}

}  // namespace

LocalDate local_date_of(UtcTime t) {
  const std::tm tm = local_tm(timefmt::unix_seconds(t));
  return LocalDate{tm.tm_year + 1900, static_cast<std::uint32_t>(tm.tm_mon + 1),
                   static_cast<std::uint32_t>(tm.tm_mday)};
}

std::string to_text(const LocalDate& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

LocalDate minus_days(const LocalDate& d, std::int64_t days) {
  return civil_from_days(days_from_civil(d.year, d.month, d.day) - days);
}

std::uint8_t weekday_sunday0(const LocalDate& d) {
  const std::int64_t z = days_from_civil(d.year, d.month, d.day);  // 1970-01-01 was a Thursday
  return static_cast<std::uint8_t>(((z % 7) + 11) % 7);
}

UtcTime storage_instant(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

std::pair<UtcTime, UtcTime> storage_timestamps(UtcTime start, UtcTime end) {
  return {storage_instant(start), storage_instant(end)};
}

std::int64_t storage_duration_secs(UtcTime start, UtcTime end) {
  const auto [s, e] = storage_timestamps(start, end);
  const auto d = std::chrono::duration_cast<std::chrono::seconds>(e - s).count();
  return d < 0 ? 0 : d;
}

std::int64_t whole_secs_between(UtcTime from, UtcTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::string storage_text(UtcTime t) {
  return timefmt::rfc3339_z(storage_instant(t));
}

std::uint8_t local_weekday_monday0(UtcTime t) {
  const std::tm tm = local_tm(timefmt::unix_seconds(t));
  return static_cast<std::uint8_t>((tm.tm_wday + 6) % 7);
}

UtcTime midnight_utc_of(UtcTime t) {
  const std::tm tm = local_tm(timefmt::unix_seconds(t));
  const std::int64_t day_naive =
      days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
      86400;
  if (auto at_midnight = resolve_local(day_naive); !at_midnight.empty()) {
    return timefmt::from_unix_seconds(at_midnight.front());
  }
  if (auto at_one = resolve_local(day_naive + 3600); !at_one.empty()) {
    log::warn(kTimeRulesLog,
              "[timer] midnight_utc_of: midnight non-existent (DST spring-forward), using 01:00 local as chunk "
              "boundary");
    return timefmt::from_unix_seconds(at_one.front());
  }
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  log::error(kTimeRulesLog,
             "[timer] midnight_utc_of: could not resolve local midnight or 01:00 for {}, using current time as chunk "
             "boundary",
             date);
  return t;
}

UtcTime next_local_date_change(UtcTime t) {
  std::int64_t from = timefmt::unix_seconds(t);
  const std::tm start = local_tm(from);
  const auto same_date = [&start](const std::tm& tm) {
    return tm.tm_year == start.tm_year && tm.tm_yday == start.tm_yday;
  };
  // Under one offset the date changes at local midnight only; an offset change on the way is found first, and the
  // search goes on from there when the date stays.
  for (int offsets = 0; offsets < 8; ++offsets) {
    const long off = local_tm(from).tm_gmtoff;
    const std::int64_t local = from + off;
    const std::int64_t midnight = (local >= 0 ? local / 86400 : (local - 86399) / 86400) * 86400 + 86400 - off;
    if (local_tm(midnight).tm_gmtoff == off) return timefmt::from_unix_seconds(midnight);
    std::int64_t lo = from;
    std::int64_t hi = midnight;  // the offset differs here, and not at lo
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (local_tm(mid).tm_gmtoff == off ? lo : hi) = mid;
    }
    if (!same_date(local_tm(hi))) return timefmt::from_unix_seconds(hi);
    from = hi;
  }
  // A zone whose offset changes this often within a day: looked at again in an hour.
  return timefmt::from_unix_seconds(timefmt::unix_seconds(t) + 3600);
}

}  // namespace kelvaro::timer
