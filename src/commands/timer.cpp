#include "commands/timer.hpp"

#include "app/unsynced.hpp"
#include "db/db.hpp"
#include "db/models/user.hpp"
#include "platform/base/audit.hpp"
#include "platform/base/log.hpp"
#include "timer/slots.hpp"
#include "timer/state.hpp"
#include "timer/time_rules.hpp"

namespace kelvaro::commands {

using timer::Break;
using timer::cap_totals;
using timer::CapTotals;
using timer::local_date_of;
using timer::local_weekday_monday0;
using timer::LocalDate;
using timer::Start;
using timer::Stop;
using timer::TimerCommand;
using timer::TimerCommandSender;

namespace {

constexpr std::string_view kTimerLog = "kelvaro_lib::timer::commands";

// What the timer commands reach once the tracking half is up; none before.
struct Timer {
  TimerCommandSender sender;
  SharedValue<TrackingSettings> settings;
  db::Pool pool;
};

std::optional<Timer> timer_of(const app::AppHandle& app) {
  auto state = app.registry->timer.get();
  auto settings = app.registry->tracking_settings.get();
  auto pool = app.registry->pool.get();
  if (!state || !settings || !pool) return std::nullopt;
  return Timer{state->command_tx, *settings, *pool};
}

// The time-out or "channel closed" text when the command was not queued.
rt::Task<std::optional<std::string>> send_bounded(TimerCommandSender sender, TimerCommand cmd, rt::Duration limit) {
  auto op = sender.send_for(std::move(cmd), limit);
  const TimerCommandSender::Outcome outcome = co_await std::move(op);
  if (outcome == TimerCommandSender::Outcome::Queued) co_return std::nullopt;
  if (outcome == TimerCommandSender::Outcome::TimedOut) co_return std::string(kTimedOutText);
  co_return std::string(kChannelClosedText);
}

rt::Task<Answer> send_plain(Context ctx, TimerCommand cmd) {
  auto timer = timer_of(ctx.app);
  if (!timer) co_return tl::unexpected(CommandError(std::string(kNotReadyText)));
  auto op = send_bounded(timer->sender, std::move(cmd), ctx.timer_send_limit);
  auto failed = co_await std::move(op);
  if (failed) co_return tl::unexpected(CommandError(std::move(*failed)));
  co_return json::OrderedJson(nullptr);
}

}  // namespace

CommandError start_refusal(std::string message, std::optional<std::string> reason) {
  json::OrderedJson j = json::OrderedJson::object();
  j["message"] = std::move(message);
  if (reason) j["reason"] = std::move(*reason);
  return CommandError(std::move(j));
}

std::optional<policy::StartRefusal> refusal_for_start(const TrackingPolicy& pol, const Clock& clock,
                                                      const std::function<std::optional<std::int64_t>()>& profile_id,
                                                      timer::SlotDb& slots) {
  if (policy::is_default(pol)) return std::nullopt;
  const UtcTime now = clock.utc_now();
  const LocalDate today = local_date_of(now);
  const std::uint8_t weekday = local_weekday_monday0(now);
  const auto early = policy::may_start(pol, weekday, 0, 0);
  if (early == policy::StartRefusal::NotAllowed || early == policy::StartRefusal::WeekdayLocked) return early;
  const auto profile = profile_id();
  if (!profile) {
    log::warn(kTimerLog, "[timer] no current profile — hour caps not checked at Start");
    return std::nullopt;
  }
  const CapTotals totals = cap_totals(*profile, slots, today, pol.week_starts_on);
  return policy::may_start(pol, weekday, totals.today_secs, totals.week_secs);
}

rt::Task<Answer> start_worker_timer(Context ctx, std::string project_id) {
  auto timer = timer_of(ctx.app);
  if (!timer) co_return tl::unexpected(start_refusal(std::string(kNotReadyText)));
  const TrackingPolicy pol = timer->settings.with([](const TrackingSettings& s) { return s.policy; });
  const db::Pool& pool = timer->pool;
  const auto slots = timer::make_pool_slot_db(pool);
  if (const auto refusal = refusal_for_start(
          pol, *ctx.app.clock, [&pool] { return db::User::current_id(pool).value_or(std::nullopt); }, *slots)) {
    const std::string_view code = policy::refusal_code(*refusal);
    log::info(kTimerLog, "[timer] start refused by the organization's policy: {}", code);
    audit::start_refused(code);
    co_return tl::unexpected(start_refusal(
        fmt::format("The organization's tracking policy refused this Start: {}", code), std::string(code)));
  }
  auto op = send_bounded(timer->sender, Start{std::move(project_id)}, ctx.timer_send_limit);
  auto failed = co_await std::move(op);
  if (failed) co_return tl::unexpected(start_refusal(std::move(*failed)));
  co_return json::OrderedJson(nullptr);
}

rt::Task<Answer> stop_worker_timer(Context ctx, NoArgs) {
  return send_plain(std::move(ctx), Stop{});
}

rt::Task<Answer> break_worker_timer(Context ctx, NoArgs) {
  return send_plain(std::move(ctx), Break{});
}

Answer cmd_get_today_secs(const Context& ctx, const NoArgs&) {
  const app::AppHandle& app = ctx.app;
  auto pool = app.registry->pool.get();
  if (!pool) return json::OrderedJson(std::uint64_t{0});
  const std::int64_t profile_id = db::User::current_id(*pool).value_or(std::nullopt).value_or(0);
  auto slots = timer::make_pool_slot_db(*pool);
  const std::int64_t secs = timer::get_today_secs(*slots, *app.clock, profile_id);
  return json::OrderedJson(secs > 0 ? static_cast<std::uint64_t>(secs) : std::uint64_t{0});
}

Answer cmd_get_timer_state(const Context& ctx, const NoArgs&) {
  const app::AppHandle& app = ctx.app;
  json::OrderedJson out;
  auto timer = app.registry->timer.get();
  out["is_running"] = timer ? timer->tracking.load() : false;
  std::optional<std::string> project;
  bool on_break = false;
  if (timer) {
    // The break flag is read while the project cell is held, as the two are read together elsewhere.
    timer->current_project.with([&](std::optional<std::string>& p) {
      project = p;
      on_break = timer->on_break.load();
    });
  }
  out["project_id"] = project ? json::OrderedJson(*project) : json::OrderedJson(nullptr);
  out["on_break"] = on_break;
  return out;
}

Answer cmd_get_unsynced_count(const Context& ctx, const NoArgs&) {
  return json::OrderedJson(app::unsynced_count(ctx.app));
}

}  // namespace kelvaro::commands
