#include "policy/policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvaro::policy {
namespace {

bool contains(const std::vector<std::string>& days, std::string_view name) {
  return std::find(days.begin(), days.end(), name) != days.end();
}

}  // namespace

std::string_view refusal_code(StartRefusal refusal) {
  switch (refusal) {
    case StartRefusal::NotAllowed:
      return "NOT_ALLOWED";
    case StartRefusal::WeekdayLocked:
      return "WEEKDAY_LOCKED";
    case StartRefusal::DailyLimitReached:
      return "DAILY_LIMIT_REACHED";
    case StartRefusal::WeeklyLimitReached:
      return "WEEKLY_LIMIT_REACHED";
  }
  return "NOT_ALLOWED";
}

std::string_view refusal_name(StartRefusal refusal) {
  switch (refusal) {
    case StartRefusal::NotAllowed:
      return "NotAllowed";
    case StartRefusal::WeekdayLocked:
      return "WeekdayLocked";
    case StartRefusal::DailyLimitReached:
      return "DailyLimitReached";
    case StartRefusal::WeeklyLimitReached:
      return "WeeklyLimitReached";
  }
  return "NotAllowed";
}

std::string_view day_name(std::uint8_t weekday_monday0) {
  static constexpr std::string_view kNames[] = {"MONDAY", "TUESDAY",  "WEDNESDAY", "THURSDAY",
                                                "FRIDAY", "SATURDAY", "SUNDAY"};
  return kNames[weekday_monday0 % 7];
}

std::optional<std::int64_t> limit_secs(std::optional<double> hours) {
  if (!hours || !std::isfinite(*hours) || *hours < 0) return std::nullopt;
  const double secs = std::round(*hours * 3600.0);  // halves away from zero
  if (secs >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(secs);
}

bool is_default(const TrackingPolicy& policy) {
  return policy == TrackingPolicy{};
}

std::optional<StartRefusal> may_start(const TrackingPolicy& policy, std::uint8_t weekday, std::int64_t today_secs,
                                      std::int64_t week_secs) {
  const std::string_view today = day_name(weekday);
  if (!policy.can_track_time) return StartRefusal::NotAllowed;
  if (contains(policy.disabled_tracking_days, today)) return StartRefusal::WeekdayLocked;
  if (auto daily = limit_secs(policy.daily_limit_hours)) {
    const bool applies = policy.daily_limit_days.empty() || contains(policy.daily_limit_days, today);
    if (applies && today_secs >= *daily) return StartRefusal::DailyLimitReached;
  }
  if (auto weekly = limit_secs(policy.weekly_limit_hours)) {
    if (week_secs >= *weekly) return StartRefusal::WeeklyLimitReached;
  }
  return std::nullopt;
}

}  // namespace kelvaro::policy
