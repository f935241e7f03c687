#include "platform/base/time.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kelvaro::timefmt {

namespace {

using namespace std::chrono;

constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil civil_of(sys_seconds s) {
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          unsigned(hms.hours().count()),
          unsigned(hms.minutes().count()),
          unsigned(hms.seconds().count())};
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
  char peek() const { return i < s.size() ? s[i] : '\0'; }
};

}  // namespace

std::string format_date_time(UtcTime t, char date_sep, char between, char time_sep) {
  const auto c = civil_of(floor<seconds>(t));
  return fmt::format("{:04}{}{:02}{}{:02}{}{:02}{}{:02}{}{:02}", c.year, date_sep, c.month, date_sep, c.day, between,
                     c.hour, time_sep, c.minute, time_sep, c.second);
}

std::string rfc3339_z(UtcTime t) {
  return format_date_time(t, '-', 'T', ':') + "Z";
}

std::string rfc3339_full(UtcTime t) {
  const auto whole = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(floor<microseconds>(t) - whole).count();
  return fmt::format("{}.{:06}+00:00", format_date_time(t, '-', 'T', ':'), micros);
}

std::string rfc3339_shortest(UtcTime t) {
  const auto whole = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(floor<nanoseconds>(t) - whole).count();
  const std::string base = format_date_time(t, '-', 'T', ':');
  if (nanos == 0) return base + "+00:00";
  if (nanos % 1'000'000 == 0) return fmt::format("{}.{:03}+00:00", base, nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format("{}.{:06}+00:00", base, nanos / 1'000);
  return fmt::format("{}.{:09}+00:00", base, nanos);
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  const auto bad = [&] { return fail(fmt::format("invalid RFC 3339 timestamp: \"{}\"", text)); };
  Cursor c{text};
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return bad();
  if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return bad();
  if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, s)) return bad();
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Second 60 is a leap second; it is read as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  // An instant is held in nanoseconds since 1970 in 64 bits: whole years from 1678 to 2261 fit, and nothing far
  // outside them does. The year is checked again in UTC below, so that every instant read is written back as a
  // time that reads again.
  const auto out_of_range = [&] {
    return fail(fmt::format("invalid RFC 3339 timestamp: \"{}\" (years {} to {} only)", text, kFirstYear, kLastYear));
  };
  if (y < kFirstYear || y > kLastYear) return out_of_range();

  nanoseconds frac{0};
  if (c.lit('.')) {
    std::int64_t ns = 0;
    int n = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      if (n < 9) {
        ns = ns * 10 + (c.peek() - '0');
      }
      ++n;
      ++c.i;
    }
    if (n == 0) return bad();
    for (int k = n; k < 9; ++k) ns *= 10;
    frac = nanoseconds{ns};
  }

  seconds offset{0};
  if (c.lit('Z') || c.lit('z')) {
  } else {
    int sign = 0;
    if (c.lit('+'))
      sign = 1;
    else if (c.lit('-'))
      sign = -1;
    else
      return bad();
    int oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 || om > 59) return bad();
    offset = seconds{sign * (oh * 3600 + om * 60)};
  }
  if (!c.done()) return bad();

  const sys_seconds local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  const sys_seconds utc = local - offset;
  if (utc < sys_days{year{kFirstYear} / 1 / 1} || utc >= sys_days{year{kLastYear + 1} / 1 / 1}) return out_of_range();
  return UtcTime{duration_cast<UtcTime::duration>(utc.time_since_epoch() + frac)};
}

std::int64_t unix_seconds(UtcTime t) {
  return floor<seconds>(t).time_since_epoch().count();
}

UtcTime from_unix_seconds(std::int64_t s) {
  return UtcTime{seconds{s}};
}

std::tm to_local_tm(UtcTime t) {
  const std::time_t tt = static_cast<std::time_t>(unix_seconds(t));
  std::tm out{};
  tzset();  // follow a changed TZ, as localtime() would
  localtime_r(&tt, &out);
  return out;
}

std::string local_date(UtcTime t) {
  const std::tm tm = to_local_tm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

DayKey day_key(UtcTime t) {
  const std::tm tm = to_local_tm(t);
  return DayKey{tm.tm_year + 1900, static_cast<std::uint32_t>(tm.tm_yday + 1)};
}

}  // namespace kelvaro::timefmt
