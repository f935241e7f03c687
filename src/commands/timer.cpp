#include "commands/timer.hpp"

#include "db/db.hpp"
#include "db/models/user.hpp"
#include "platform/base/audit.hpp"
#include "platform/base/log.hpp"
#include "timer/slots.hpp"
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

constexpr std::string_view kLog = "kelvaro_lib::timer::commands";

rt::Task<tl::expected<void, std::string>> send_plain(TimerCommandSender sender, TimerCommand cmd, rt::Duration limit) {
  auto op = sender.send_for(std::move(cmd), limit);
  const TimerCommandSender::Outcome outcome = co_await std::move(op);
  if (outcome == TimerCommandSender::Outcome::Queued) co_return tl::expected<void, std::string>{};
  if (outcome == TimerCommandSender::Outcome::TimedOut) co_return tl::unexpected(std::string(kTimedOutText));
  co_return tl::unexpected(std::string(kChannelClosedText));
}

}  // namespace

nlohmann::json to_json(const StartTimerError& e) {
  nlohmann::json j = nlohmann::json::object();
  j["message"] = e.message;
  if (e.reason) j["reason"] = *e.reason;
  return j;
}

std::optional<policy::StartRefusal> refusal_for_start(const TimerCommandContext& ctx) {
  const TrackingPolicy pol = ctx.settings.with([](const TrackingSettings& s) { return s.policy; });
  if (policy::is_default(pol)) return std::nullopt;
  const UtcTime now = ctx.clock->utc_now();
  const LocalDate today = local_date_of(now);
  const std::uint8_t weekday = local_weekday_monday0(now);
  const auto early = policy::may_start(pol, weekday, 0, 0);
  if (early == policy::StartRefusal::NotAllowed || early == policy::StartRefusal::WeekdayLocked) return early;
  const auto profile = ctx.current_profile_id();
  if (!profile) {
    log::warn(kLog, "[timer] no current profile — hour caps not checked at Start");
    return std::nullopt;
  }
  const CapTotals totals = cap_totals(*profile, *ctx.db, today, pol.week_starts_on);
  return policy::may_start(pol, weekday, totals.today_secs, totals.week_secs);
}

rt::Task<tl::expected<void, StartTimerError>> start_worker_timer(TimerCommandContext ctx, std::string project_id) {
  if (const auto refusal = refusal_for_start(ctx)) {
    const std::string_view code = policy::refusal_code(*refusal);
    log::info(kLog, "[timer] start refused by the organization's policy: {}", code);
    audit::start_refused(code);
    co_return tl::unexpected(StartTimerError{
        fmt::format("The organization's tracking policy refused this Start: {}", code), std::string(code)});
  }
  TimerCommand cmd = Start{std::move(project_id)};
  auto op = send_plain(ctx.sender, std::move(cmd), ctx.send_limit);
  auto sent = co_await std::move(op);
  if (!sent) co_return tl::unexpected(StartTimerError{sent.error(), std::nullopt});
  co_return tl::expected<void, StartTimerError>{};
}

rt::Task<tl::expected<void, std::string>> stop_worker_timer(TimerCommandContext ctx) {
  auto op = send_plain(ctx.sender, Stop{}, ctx.send_limit);
  co_return co_await std::move(op);
}

rt::Task<tl::expected<void, std::string>> break_worker_timer(TimerCommandContext ctx) {
  auto op = send_plain(ctx.sender, Break{}, ctx.send_limit);
  co_return co_await std::move(op);
}

std::uint64_t cmd_get_today_secs(const app::AppHandle& app) {
  auto pool = app.registry->pool.get();
  if (!pool) return 0;
  const std::int64_t profile_id = db::User::current_id(*pool).value_or(std::nullopt).value_or(0);
  auto slots = timer::make_pool_slot_db(*pool);
  const std::int64_t secs = timer::get_today_secs(*slots, *app.clock, profile_id);
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

json::OrderedJson cmd_get_timer_state(const app::AppHandle& app) {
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

}  // namespace kelvaro::commands
