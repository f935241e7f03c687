#include "network/refresh.hpp"

#include "api/reply.hpp"
#include "api/wire.hpp"
#include "network/snapshot.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::network::refresh {
namespace {

constexpr std::string_view kRefreshTarget = "kelvaro_lib::network::refresh";

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

Result<NetworkContextResponse> NetworkContextResponse::from_json(const json::Json& v) {
  if (auto ok = api::wire::expect_object(v, "struct NetworkContextResponse"); !ok) return tl::unexpected(ok.error());
  KELVARO_TRY(enabled, api::wire::bool_or(v, "enabled", false));
  KELVARO_TRY(ip, api::wire::optional_string(v, "ip"));
  return NetworkContextResponse{enabled, std::move(ip)};
}

IpOutcome fetch_public_ip(const api::ApiClient& client, std::string_view access_token, std::string_view org_id) {
  http::Request req;
  req.url = client.url("/desktop/network-context?organizationId=" + http::encode_component(org_id));
  req.bearer = std::string(access_token);
  const auto reply =
      api::detail::plain_reply(client.http().send(req), "network-context: ", NetworkContextResponse::from_json);
  if (!reply) return FetchFailure{reply.error().message};
  if (!reply->enabled) return TrackingOffAtServer{};
  if (!reply->ip || blank(*reply->ip)) return NoUsableAddress{};
  return PublicAddress{*reply->ip};
}

void refresh_snapshot(const api::ApiClient& client, const NetworkSnapshotCell& cell, std::string_view access_token,
                      std::string_view org_id, bool location_tracking_enabled) {
  if (!location_tracking_enabled) {
    cell.set(NetworkSnapshot::feature_disabled());
    return;
  }
  const auto outcome = fetch_public_ip(client, access_token, org_id);
  if (const auto* failure = std::get_if<FetchFailure>(&outcome)) {
    log::debug(kRefreshTarget, "[network] public IP unavailable: {}", failure->text);
    cell.set(NetworkSnapshot::from_parts(std::nullopt, std::nullopt));
  } else if (std::holds_alternative<TrackingOffAtServer>(outcome)) {
    cell.set(NetworkSnapshot::feature_disabled());
  } else if (std::holds_alternative<NoUsableAddress>(outcome)) {
    cell.set(NetworkSnapshot::from_parts(std::nullopt, std::nullopt));
  } else {
    // The gateway MAC cannot be read on this platform.
    cell.set(NetworkSnapshot::from_parts(std::get<PublicAddress>(outcome).ip, std::nullopt));
  }
}

}  // namespace kelvaro::network::refresh
