#include "api/heartbeat.hpp"

#include <chrono>

#include <fmt/format.h>

#include "api/reply.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"

namespace kelvaro::api::heartbeat {
namespace {

constexpr std::string_view kHeartbeatTarget = "kelvaro_lib::api::heartbeat";

template <class T>
json::OrderedJson or_null(const std::optional<T>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

}  // namespace

std::string to_json_text(const HeartbeatPayload& p) {
  json::OrderedJson o = json::OrderedJson::object();
  o["isTimerRunning"] = p.is_timer_running;
  o["projectId"] = or_null(p.project_id);
  o["timestamp"] = p.timestamp;
  if (p.activity_percent) o["activityPercent"] = *p.activity_percent;
  if (p.active_app) o["activeApp"] = *p.active_app;
  o["clientVersion"] = p.client_version;
  o["os"] = p.os;
  return json::dump(o);
}

Result<MemberPresence> MemberPresence::from_json(const json::Json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct MemberPresence");
  MemberPresence m;
  KELVARO_TRY(user_id, json::req<std::string>(value, "userId"));
  KELVARO_TRY(name, json::req<std::string>(value, "name"));
  KELVARO_TRY(avatar, json::opt<std::string>(value, "avatar"));
  KELVARO_TRY(running, json::req<bool>(value, "isTimerRunning"));
  KELVARO_TRY(project_id, json::opt<std::string>(value, "projectId"));
  KELVARO_TRY(project_name, json::opt<std::string>(value, "projectName"));
  KELVARO_TRY(last_seen, json::req<std::string>(value, "lastSeenAt"));
  KELVARO_TRY(percent, json::opt<std::uint32_t>(value, "activityPercent"));
  KELVARO_TRY(app, json::opt<std::string>(value, "activeApp"));
  m.user_id = std::move(user_id);
  m.name = std::move(name);
  m.avatar = std::move(avatar);
  m.is_timer_running = running;
  m.project_id = std::move(project_id);
  m.project_name = std::move(project_name);
  m.last_seen_at = std::move(last_seen);
  m.activity_percent = percent;
  m.active_app = std::move(app);
  return m;
}

json::OrderedJson MemberPresence::to_json() const {
  json::OrderedJson o = json::OrderedJson::object();
  o["userId"] = user_id;
  o["name"] = name;
  o["avatar"] = or_null(avatar);
  o["isTimerRunning"] = is_timer_running;
  o["projectId"] = or_null(project_id);
  o["projectName"] = or_null(project_name);
  o["lastSeenAt"] = last_seen_at;
  o["activityPercent"] = or_null(activity_percent);
  o["activeApp"] = or_null(active_app);
  return o;
}

Result<HeartbeatResponse> HeartbeatResponse::from_json(const json::Json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct HeartbeatResponse");
  HeartbeatResponse r;
  const auto it = value.find("presence");
  if (it == value.end()) return r;
  if (json::is_duplicate(*it)) return fail("duplicate field `presence`");
  if (!it->is_array()) return fail("invalid type: expected a sequence for `presence`");
  for (const auto& item : *it) {
    KELVARO_TRY(member, MemberPresence::from_json(item));
    r.presence.push_back(std::move(member));
  }
  return r;
}

ApiResult<HeartbeatResponse> send_heartbeat(const ApiClient& client, std::string_view access_token,
                                            const HeartbeatPayload& payload) {
  auto req = http::Request::json(http::Method::Post, client.url("/users/heartbeat"), to_json_text(payload));
  req.bearer = std::string(access_token);
  const auto sent = client.http().send(req);
  if (!sent) return tl::unexpected(ApiError::other(sent.error().message));
  if (sent->success()) {
    // The presence list is a courtesy of the server: a reply we cannot read still means the heartbeat arrived.
    auto decoded = detail::decode(*sent, HeartbeatResponse::from_json);
    if (!decoded) return HeartbeatResponse{};
    return std::move(*decoded);
  }
  const std::string body = sent->body_error ? std::string() : sent->body;
  log::error(kHeartbeatTarget, "[heartbeat] server error: {}", detail::body_for_log(body));
  if (sent->status == 400 && body.find("Project not found") != std::string::npos) {
    return tl::unexpected(ApiError::server("PROJECT_NOT_FOUND", 400));
  }
  return tl::unexpected(build_api_error(sent->status, body));
}

}  // namespace kelvaro::api::heartbeat
