#include "api/settings.hpp"

#include "api/client.hpp"
#include "api/reply.hpp"
#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::api::settings {
namespace {
// The fetch's lines keep the target they have always been written under.
constexpr std::string_view kSettingsTarget = "kelvaro_lib::api::auth";
}  // namespace

Result<RemoteEffectiveTrackingSettings> fetch_my_effective_settings(const ApiRoot& root, std::string_view access_token,
                                                                    std::string_view org_id) {
  if (!uuid::is_any_text_form(org_id)) {
    return fail(detail::invalid_org_id_text("/organizations/{orgId}/members/settings/me", org_id));
  }
  const auto client = auth::build_client(root);
  http::Request req;
  req.url = client.url("/organizations/" + http::encode_component(org_id) + "/members/settings/me");
  req.bearer = std::string(access_token);
  return detail::plain_reply(client.http().send(req),
                             "Failed to fetch member settings/me: ", RemoteEffectiveTrackingSettings::from_json);
}

Result<TrackingSettings> get_effective_settings(const ApiRoot& root, std::string_view access_token,
                                                std::string_view org_id) {
  auto remote = fetch_my_effective_settings(root, access_token, org_id);
  if (!remote) {
    log::warn(kSettingsTarget, "[settings] fetch failed: {}", log::escape(remote.error().message));
    return tl::unexpected(remote.error());
  }
  log::info(kSettingsTarget, "[settings] loaded effective settings from /members/settings/me");
  return remote->to_tracking_settings();
}

}  // namespace kelvaro::api::settings
