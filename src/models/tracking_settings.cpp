#include "models/tracking_settings.hpp"

#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "platform/base/json_type.hpp"

namespace kelvaro {

namespace {

using json::Json;

tl::unexpected<Error> type_error(std::string_view key, const Json& v, std::string_view expected) {
  if (json::is_duplicate(v)) return fail(fmt::format("duplicate key `{}`", key));
  return fail(
      fmt::format("invalid type for `{}`: {}, expected {}", key, json::type_name(v, json::TypeWords::Data), expected));
}

std::string settings_text(const json::FieldFault& f) {
  using K = json::FieldFault::Kind;
  if (f.kind == K::OutOfRange) {
    return f.is_negative()
               ? fmt::format("invalid value for `{}`: integer {}, expected an unsigned integer", f.key, f.found->dump())
               : fmt::format("invalid value for `{}`: integer {}, expected at most {}", f.key, f.found->dump(), f.max);
  }
  const std::string_view expected = f.type == "string" ? "a string"
                                    : f.type == "bool" ? "a boolean"
                                    : f.type == "f64"  ? "a number or null"
                                                       : "an unsigned integer";
  return type_error(f.key, *f.found, expected).value().message;
}

// The readers' wording; every object read here has been checked to be one.
const json::Wording kWording{.text = settings_text, .null_is_missing = false};

// The value under `key`, or nullptr when the key is missing.
const Json* field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<void> read_days(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return type_error(key, *v, "a sequence of strings");
  std::vector<std::string> days;
  days.reserve(v->size());
  for (const Json& d : *v) {
    if (!d.is_string()) return type_error(key, d, "a string");
    days.push_back(d.get<std::string>());
  }
  out = std::move(days);
  return {};
}

Json limit_json(const std::optional<double>& limit) {
  if (!limit || !std::isfinite(*limit)) return nullptr;
  return *limit;
}

}  // namespace

std::string_view wire_text(IdleKeepMode mode) {
  switch (mode) {
    case IdleKeepMode::Prompt:
      return "PROMPT";
    case IdleKeepMode::Always:
      return "ALWAYS";
    case IdleKeepMode::Never:
      return "NEVER";
  }
  return "PROMPT";
}

std::string_view display_text(IdleKeepMode mode) {
  switch (mode) {
    case IdleKeepMode::Prompt:
      return "Prompt";
    case IdleKeepMode::Always:
      return "Always";
    case IdleKeepMode::Never:
      return "Never";
  }
  return "Prompt";
}

Result<IdleKeepMode> idle_keep_mode_from_wire(std::string_view text) {
  if (text == "PROMPT") return IdleKeepMode::Prompt;
  if (text == "ALWAYS") return IdleKeepMode::Always;
  if (text == "NEVER") return IdleKeepMode::Never;
  return fail(fmt::format("unknown variant `{}`, expected one of `PROMPT`, `ALWAYS`, `NEVER`", text));
}

json::OrderedJson to_json(const TrackingPolicy& policy) {
  json::OrderedJson out = json::OrderedJson::object();
  out["canTrackTime"] = policy.can_track_time;
  out["dailyLimitHours"] = limit_json(policy.daily_limit_hours);
  out["weeklyLimitHours"] = limit_json(policy.weekly_limit_hours);
  out["disabledTrackingDays"] = policy.disabled_tracking_days;
  out["dailyLimitDays"] = policy.daily_limit_days;
  out["weekStartsOn"] = policy.week_starts_on;
  return out;
}

Result<TrackingPolicy> policy_from_json(const Json& value) {
  if (!value.is_object())
    return fail(
        fmt::format("invalid type: {}, expected struct TrackingPolicy", json::type_name(value, json::TypeWords::Data)));
  TrackingPolicy p;
  if (auto r = json::read_into(value, "canTrackTime", p.can_track_time, kWording); !r) return fail(r.error());
  if (auto r = json::read_into(value, "dailyLimitHours", p.daily_limit_hours, kWording); !r) return fail(r.error());
  if (auto r = json::read_into(value, "weeklyLimitHours", p.weekly_limit_hours, kWording); !r) return fail(r.error());
  if (auto r = read_days(value, "disabledTrackingDays", p.disabled_tracking_days); !r) return fail(r.error());
  if (auto r = read_days(value, "dailyLimitDays", p.daily_limit_days); !r) return fail(r.error());
  if (auto r = json::read_into(value, "weekStartsOn", p.week_starts_on, kWording); !r) return fail(r.error());
  return p;
}

Result<TrackingPolicy> parse_policy(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  return policy_from_json(*parsed);
}

json::OrderedJson to_json(const TrackingSettings& s) {
  json::OrderedJson out = json::OrderedJson::object();
  out["screenshot_interval_minutes"] = s.screenshot_interval_minutes;
  out["amount_of_screenshots_per_interval"] = s.amount_of_screenshots_per_interval;
  out["idle_timeout_seconds"] = s.idle_timeout_seconds;
  out["app_tracking_enabled"] = s.app_tracking_enabled;
  out["screenshots_enabled"] = s.screenshots_enabled;
  out["idle_detection_enabled"] = s.idle_detection_enabled;
  out["keep_idle_mode"] = std::string(wire_text(s.keep_idle_mode));
  out["full_url_tracking_enabled"] = s.full_url_tracking_enabled;
  out["require_notes"] = s.require_notes;
  out["location_tracking_enabled"] = s.location_tracking_enabled;
  out["break_duration_secs"] = s.break_duration_secs;
  out["policy"] = to_json(s.policy);
  return out;
}

std::string to_json_text(const TrackingSettings& settings) {
  return json::dump(to_json(settings));
}

Result<void> check_setting_at_most(std::string_view key, std::uint64_t value, std::uint64_t max) {
  if (value <= max) return {};
  return fail(fmt::format("invalid value for `{}`: {} is more than {}", key, value, max));
}

Result<TrackingSettings> tracking_settings_from_json(const Json& value) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected struct TrackingSettings",
                            json::type_name(value, json::TypeWords::Data)));
  TrackingSettings s;
  if (auto r = json::read_into(value, "screenshot_interval_minutes", s.screenshot_interval_minutes, kWording); !r)
    return fail(r.error());
  if (auto r =
          json::read_into(value, "amount_of_screenshots_per_interval", s.amount_of_screenshots_per_interval, kWording);
      !r)
    return fail(r.error());
  if (auto r = json::read_into(value, "idle_timeout_seconds", s.idle_timeout_seconds, kWording); !r)
    return fail(r.error());
  if (auto r = json::read_into(value, "app_tracking_enabled", s.app_tracking_enabled, kWording); !r)
    return fail(r.error());
  if (auto r = json::read_into(value, "screenshots_enabled", s.screenshots_enabled, kWording); !r)
    return fail(r.error());
  if (auto r = json::read_into(value, "idle_detection_enabled", s.idle_detection_enabled, kWording); !r)
    return fail(r.error());
  if (const Json* v = field(value, "keep_idle_mode")) {
    auto text = json::as<std::string>(*v, "keep_idle_mode", kWording);
    if (!text) return fail(text.error());
    auto mode = idle_keep_mode_from_wire(*text);
    if (!mode) return fail(mode.error());
    s.keep_idle_mode = *mode;
  }
  if (auto r = json::read_into(value, "full_url_tracking_enabled", s.full_url_tracking_enabled, kWording); !r)
    return fail(r.error());
  if (auto r = json::read_into(value, "require_notes", s.require_notes, kWording); !r) return fail(r.error());
  if (auto r = json::read_into(value, "location_tracking_enabled", s.location_tracking_enabled, kWording); !r)
    return fail(r.error());
  if (auto r = json::read_into(value, "break_duration_secs", s.break_duration_secs, kWording); !r)
    return fail(r.error());
  if (const Json* v = field(value, "policy")) {
    auto policy = policy_from_json(*v);
    if (!policy) return fail(policy.error());
    s.policy = std::move(*policy);
  }
  for (const auto& [key, v, max] :
       {std::tuple{"screenshot_interval_minutes", s.screenshot_interval_minutes, kMaxScreenshotIntervalMinutes},
        std::tuple{"amount_of_screenshots_per_interval", s.amount_of_screenshots_per_interval,
                   kMaxScreenshotsPerInterval},
        std::tuple{"idle_timeout_seconds", s.idle_timeout_seconds, kMaxIdleTimeoutSeconds},
        std::tuple{"break_duration_secs", s.break_duration_secs, kMaxBreakDurationSecs}}) {
    if (auto r = check_setting_at_most(key, v, max); !r) return fail(r.error());
  }
  return s;
}

Result<TrackingSettings> parse_tracking_settings(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  return tracking_settings_from_json(*parsed);
}

}  // namespace kelvaro
