#include "heartbeat/actor.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/runtime/guard.hpp"

namespace kelvaro::heartbeat {
namespace {

constexpr std::string_view kTarget = "kelvaro_lib::heartbeat::actor";

using api::ApiError;
using api::heartbeat::HeartbeatPayload;

bool is_unauthorized(const ApiError& e) {
  return e.has_status(401);
}

}  // namespace

std::uint32_t activity_percent(std::uint32_t active_seconds, std::uint32_t total_seconds) {
  if (total_seconds == 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t scaled = active_seconds > kMax / 100 ? kMax : active_seconds * 100;
  const std::uint32_t percent = scaled / total_seconds;
  return percent > 100 ? 100 : percent;
}

HeartbeatActor::HeartbeatActor(HeartbeatInputs inputs, api::ApiClient client)
    : in_(std::move(inputs)), client_(std::move(client)) {}

void HeartbeatActor::on_tick() {
  ++ticks_;
  const bool tracking = in_.tracking.load();
  if (!tracking && ticks_ < kIdleSendTicks) return;
  ticks_ = 0;
  attempt(tracking);
}

HeartbeatPayload HeartbeatActor::build_payload(bool tracking) const {
  HeartbeatPayload p;
  p.is_timer_running = tracking;
  if (tracking) {
    p.project_id = in_.current_project.get();
    p.activity_percent = activity_percent(in_.activity.active_seconds->load(), in_.activity.total_seconds->load());
    if (auto app = in_.active_app.get(); !app.empty()) p.active_app = std::move(app);
  }
  p.timestamp = timefmt::rfc3339_shortest(in_.clock->utc_now());
  return p;
}

void HeartbeatActor::attempt(bool tracking) {
  if (refused_) {
    // The sync engine rotates under the rotation lock: once it is free, the stored pair is the new one. The lock is
    // only passed through; this actor never rotates.
    (void)db::profile_auth::try_rotation_lock_for(kRotationWait);
  }
  auto current = db::User::get_current(in_.pool);
  if (!current) {
    log::warn(kTarget, "[heartbeat] db error fetching user: {}", log::escape(current.error().message));
    return;
  }
  if (!*current) {
    log::debug(kTarget, "[heartbeat] no user logged in \u2014 skipping");
    return;
  }
  const db::User& user = **current;

  const HeartbeatPayload payload = build_payload(tracking);
  refused_ = false;
  auto result = api::heartbeat::send_heartbeat(client_, user.access_token, payload);
  if (!result && result.error().kind() == ApiError::Kind::Server && result.error().code() == "PROJECT_NOT_FOUND") {
    log::warn(kTarget, "[heartbeat] project not found on server \u2014 retrying without projectId");
    HeartbeatPayload without = payload;
    without.project_id.reset();
    result = api::heartbeat::send_heartbeat(client_, user.access_token, without);
  }

  if (result) {
    log::debug(kTarget, "[heartbeat] sent (running={}, {} members online)", tracking, result->presence.size());
    if (!result->presence.empty() && in_.events != nullptr) {
      json::OrderedJson list = json::OrderedJson::array();
      for (const auto& m : result->presence) list.push_back(m.to_json());
      (void)in_.events->emit_all("team-presence", list);
    }
    return;
  }
  if (is_unauthorized(result.error())) {
    refused_ = true;
    log::info(kTarget, "[heartbeat] 401 \u2014 awaiting token refresh by sync actor");
    return;
  }
  log::warn(kTarget, "[heartbeat] failed: {}", log::escape(result.error().to_string()));
}

rt::Task<void> heartbeat_actor(HeartbeatInputs inputs, api::ApiRoot root, rt::Duration period) {
  auto actor = std::make_shared<HeartbeatActor>(std::move(inputs), api::make_client(std::move(root), kRequestTimeout));
  log::info(kTarget, "[heartbeat] actor started");
  auto ex = co_await boost::asio::this_coro::executor;
  rt::Interval interval(ex, period);
  rt::StepGuard guard("heartbeat");
  for (;;) {
    auto tick = interval.tick();
    co_await std::move(tick);
    auto op = guard.run(rt::run_blocking([&] { actor->on_tick(); }));
    co_await std::move(op);
  }
}

}  // namespace kelvaro::heartbeat
