#pragma once
// Rebuilds the network snapshot from the server's network context and publishes it. The sync cycle calls it when
// the signed-in member has an organisation (with location tracking off on every cycle, with it on at most every
// 600 s). Blocking: call from the runtime's blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/client.hpp"
#include "network/snapshot.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::network::refresh {

// The network-context reply: "enabled" (missing: false; null is an error) and "ip" (missing or null: absent).
struct NetworkContextResponse {
  bool enabled = false;
  std::optional<std::string> ip;

  [[nodiscard]] static Result<NetworkContextResponse> from_json(const json::Json& value);
};

// What the endpoint said.
struct TrackingOffAtServer {};
struct NoUsableAddress {};
struct PublicAddress {
  std::string ip;  // exactly as received
};
struct FetchFailure {
  std::string text;
};
using IpOutcome = std::variant<TrackingOffAtServer, NoUsableAddress, PublicAddress, FetchFailure>;

// GET /desktop/network-context?organizationId={org_id} with the bearer. A refusal is the failure
// "network-context: {status} {reason}"; transport and decode failures carry the HTTP client's text.
IpOutcome fetch_public_ip(const api::ApiClient& client, std::string_view access_token, std::string_view org_id);

// With location tracking off in the member's cached settings publishes "feature_disabled" without a request;
// otherwise asks the endpoint and publishes what it said (a failure as "ip_endpoint_unresponsive") in `cell`.
void refresh_snapshot(const api::ApiClient& client, const NetworkSnapshotCell& cell, std::string_view access_token,
                      std::string_view org_id, bool location_tracking_enabled);

}  // namespace kelvaro::network::refresh
