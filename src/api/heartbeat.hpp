#pragma once
// The heartbeat call: tells the server that the signed-in member is present and receives the presence of the
// organisation's members. Blocking: call from the runtime's blocking pool. Keeps no state; the caller owns the
// client (its time-out and default header) and the payload, which it may send again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/error.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::api::heartbeat {

struct HeartbeatPayload {
  bool is_timer_running = false;
  std::optional<std::string> project_id;  // written as null when absent
  std::string timestamp;
  std::optional<std::uint32_t> activity_percent;  // left out when absent
  std::optional<std::string> active_app;          // left out when absent
  std::string client_version = KELVARO_VERSION;
  std::string os = "linux";
};

// The compact request body, keys in the order isTimerRunning, projectId, timestamp, activityPercent, activeApp,
// clientVersion, os.
std::string to_json_text(const HeartbeatPayload& payload);

struct MemberPresence {
  std::string user_id;
  std::string name;
  std::optional<std::string> avatar;
  bool is_timer_running = false;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::string last_seen_at;  // the server's text, as it came
  std::optional<std::uint32_t> activity_percent;
  std::optional<std::string> active_app;

  bool operator==(const MemberPresence&) const = default;
  [[nodiscard]] static Result<MemberPresence> from_json(const json::Json& value);
  // All nine camelCase keys in declaration order, absent values as null.
  json::OrderedJson to_json() const;
};

struct HeartbeatResponse {
  std::vector<MemberPresence> presence;  // a reply without the key has none

  [[nodiscard]] static Result<HeartbeatResponse> from_json(const json::Json& value);
};

// POST {root}/users/heartbeat with the bearer. A 2xx reply whose body cannot be read or decoded is a success with
// no members; any other status logs the body at Error ("[heartbeat] server error: {}") and becomes an ApiError, with
// the code "PROJECT_NOT_FOUND" for a 400 whose body mentions "Project not found".
[[nodiscard]] ApiResult<HeartbeatResponse> send_heartbeat(const ApiClient& client, std::string_view access_token,
                                                          const HeartbeatPayload& payload);

}  // namespace kelvaro::api::heartbeat
