#include "timer/reminder.hpp"

#include <ctime>

#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/runtime/guard.hpp"
#include "timer/time_rules.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kReminderLog = "kelvaro_lib::reminder::scheduler";

// Whole minutes from the stored end of the last slot to `now`, rounded towards zero, at least 0; none when the
// profile has no ended slot, the value does not read as an instant, or the query fails.
std::optional<std::int64_t> last_slot_minutes_ago(SlotDb& db, std::int64_t profile_id, UtcTime now) {
  auto rows =
      db.query("SELECT MAX(ended_at) FROM time_slots WHERE profile_id = ? AND ended_at IS NOT NULL", {profile_id});
  if (!rows || rows->empty() || rows->front().empty()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&rows->front().front());
  if (!text) return std::nullopt;
  auto ended = timefmt::parse_rfc3339(*text);
  if (!ended) return std::nullopt;
  const std::int64_t secs = whole_secs_between(*ended, now);
  return std::max<std::int64_t>(0, secs / 60);
}

}  // namespace

bool reminder_due(const ReminderInputs& in) {
  const ReminderPrefs& p = in.prefs;
  if (!p.enabled || in.tracking || in.on_break) return false;
  const std::tm local = timefmt::to_local_tm(in.now);
  const int weekday = local.tm_wday;  // Sunday = 0
  const int minute = local.tm_hour * 60 + local.tm_min;
  if (weekday < 0 || weekday > 6 || !p.days[static_cast<std::size_t>(weekday)]) return false;
  // A window whose start is not before its end (one across midnight included) never fires.
  if (p.from_minutes >= p.to_minutes || minute < p.from_minutes || minute >= p.to_minutes) return false;
  if (in.last_slot_minutes_ago && *in.last_slot_minutes_ago < static_cast<std::int64_t>(p.idle_threshold_minutes)) {
    return false;
  }
  const bool recent = in.last_fired && in.now - *in.last_fired < kReminderSpacing;
  return !recent;
}

Result<void> run_reminder_check(const ReminderDeps& deps, std::optional<UtcTime>& last_fired) {
  auto prefs = deps.read_prefs();
  if (!prefs) return fail(prefs.error());
  if (!prefs->enabled) return {};
  if (!deps.db) return {};
  auto profile = deps.current_profile_id();
  if (!profile) return fail(profile.error());
  if (!*profile) return {};

  ReminderInputs in;
  in.now = deps.clock->utc_now();
  in.prefs = *prefs;
  in.tracking = deps.tracking.load();
  in.on_break = deps.on_break.load();
  in.last_slot_minutes_ago = last_slot_minutes_ago(*deps.db, **profile, in.now);
  in.last_fired = last_fired;
  if (!reminder_due(in)) return {};

  log::info(kReminderLog, "[reminder] due — emitting reminder-due (idle_ago_min={})",
            in.last_slot_minutes_ago ? std::to_string(*in.last_slot_minutes_ago) : std::string("unknown"));
  (void)deps.events->emit_all("reminder-due", nlohmann::ordered_json(nullptr));
  last_fired = in.now;
  return {};
}

rt::Task<void> reminder_loop(ReminderDeps deps) {
  const auto ex = co_await rt::asio::this_coro::executor;
  rt::Interval interval(ex, deps.period);
  auto first = interval.tick();  // completes at once; no look at the start
  co_await std::move(first);
  std::optional<UtcTime> last_fired;
  rt::StepGuard guard("reminder scheduler");
  for (;;) {
    auto next = interval.tick();
    co_await std::move(next);
    guard.call([&] {
      if (auto checked = run_reminder_check(deps, last_fired); !checked) {
        log::debug(kReminderLog, "[reminder] tick error: {}", checked.error().message);
      }
    });
  }
}

void spawn_reminder_scheduler(rt::Runtime& runtime, ReminderDeps deps) {
  runtime.spawn(reminder_loop(std::move(deps)));
}

}  // namespace kelvaro::timer
